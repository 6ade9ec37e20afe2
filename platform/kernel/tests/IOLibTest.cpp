// The kernel log, memory helpers, clock calls, memory descriptors and
// result texts.
#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOService.h>
#include <kern/clock.h>
#include <mach/mach_time.h>
#include <platform/kernel/KernelLog.h>

#include "KernelTestSupport.h"
#include "SimClock.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

namespace {

using platform::KernelLog;
using platform::SimClock;

// The tests compare the kernel log, memory and lock helpers, clock calls, memory descriptors and
// result texts with exact values. Where time matters they put SimClock on a manual time, so that
// stamps and timeouts follow only from what the test advances, and return to the monotonic clock
// at the end. Clock, log and rotation limits are shared by the whole process, so what a test
// leaves changed reaches the tests after it. Log files are opened with setFile(), written through
// IOLog() and ended with a second setFile() before they are read back.
TEST(KernelLog, EachLineOfEachCallIsALine) {
    KernelLog::clear();
    IOLog("MUVVESK: bus reset\n");
    IOLog("first\nsecond\n");
    IOLog("no newline %d", 42);
    IOLog("%s", std::string(2000, 'x').c_str());  // longer than the stack buffer
    std::vector<std::string> lines = KernelLog::lines();
    // Four calls give five lines: the second call holds two, and the third counts as a line
    // although it has no newline.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "MUVVESK: bus reset");
    EXPECT_EQ(lines[1], "first");
    EXPECT_EQ(lines[2], "second");
    EXPECT_EQ(lines[3], "no newline 42");
    EXPECT_EQ(lines[4].size(), 2000u);
    EXPECT_TRUE(KernelLog::contains("bus reset"));
    KernelLog::clear();
    EXPECT_TRUE(KernelLog::lines().empty());
}

TEST(KernelLog, WaitForSeesALaterLineAndTimesOutOnTheManualClock) {
    SimClock::useManual(0);
    KernelLog::clear();
    auto writer = std::async(std::launch::async, [] { IOLog("MUVVESK: ready\n"); });
    // Nobody advances the manual clock here, so the five seconds cannot run out; true can only
    // mean that the line arrived.
    EXPECT_TRUE(KernelLog::waitFor("ready", 5 * SimClock::kNsPerSecond));
    writer.get();

    auto waiter = std::async(std::launch::async, [] {
        return KernelLog::waitFor("never", SimClock::kNsPerSecond);
    });
    // Advance until it gives up; it cannot before a whole second.
    uint64_t advanced = 0;
    // The short real wait gives the other thread time to take its start time and to notice each
    // step. The cap keeps the loop to 100 steps, ten simulated seconds.
    while (waiter.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && advanced < 100) {
        SimClock::advance(100 * 1000000ull);
        ++advanced;
    }
    // Ten steps of 100 ms make the one second. More are possible, because steps taken before the
    // waiter read the clock do not count for it.
    EXPECT_GE(advanced, 10u);
    EXPECT_FALSE(waiter.get());
    SimClock::useMonotonic();
}

TEST(KernelLog, FileGetsEachLineWithItsUptime) {
    // 345000 ns are 345 microseconds, so the stamp reads 12.000345.
    SimClock::useManual(12 * SimClock::kNsPerSecond + 345000);
    std::string path = ::testing::TempDir() + "kernel-log-test.log";
    // setFile() goes on with a file that exists, so a leftover from an earlier run would supply
    // the first line.
    std::remove(path.c_str());
    ASSERT_TRUE(KernelLog::setFile(path));
    IOLog("MUVVESK: hello\n");
    ASSERT_TRUE(KernelLog::setFile(""));
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "[    12.000345] MUVVESK: hello");
    EXPECT_FALSE(KernelLog::setFile("/nonexistent-dir/x.log"));
    SimClock::useMonotonic();
}

// A file that cannot be opened gives no lines, so a caller can poll before it is there.
std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The texts after the uptime stamps.
std::vector<std::string> withoutStamps(std::vector<std::string> lines) {
    // "[    12.000345] MUVVESK: hello" becomes "MUVVESK: hello". Each line must have a stamp:
    // without one find() gives npos, npos + 2 wraps to 1, and the first character is lost.
    for (std::string& line : lines) line.erase(0, line.find("] ") + 2);
    return lines;
}

TEST(KernelLog, FileGetsARepeatedLineOnceThenHowOftenItCame) {
    SimClock::useManual(0);
    std::string path = ::testing::TempDir() + "kernel-log-repeats.log";
    std::remove(path.c_str());
    KernelLog::clear();
    ASSERT_TRUE(KernelLog::setFile(path));
    // The first goes to the file at once; the other four are only counted, until the different
    // line below brings out "repeated 4 times".
    for (int i = 0; i < 5; ++i) IOLog("MUVVESK: bus reset\n");
    // Repeats count within one call too: the second "ready" is the single repeat reported before
    // the next bus reset.
    IOLog("MUVVESK: ready\nMUVVESK: ready\n");
    IOLog("MUVVESK: bus reset\n");
    IOLog("MUVVESK: bus reset\n");
    // Moves the last repeat to 1 s, so that its stamp can be told from that of the first line at
    // 0.
    SimClock::advance(SimClock::kNsPerSecond);
    IOLog("MUVVESK: bus reset\n");
    // A count with no other line after it is written once its window has
    // passed, stamped with its last repeat; the repeats then count anew.
    SimClock::advance(KernelLog::kRepeatWindowNs);
    // The count is written without a further IOLog() call, so the test polls for it. The six lines
    // are reset, 4 times, ready, 1 times, reset and 2 times.
    EXPECT_TRUE(ktest::eventually([&] { return fileLines(path).size() == 6; }));
    // Still the same text as before, so it is counted rather than written; closing the file turns
    // it into the last "repeated 1 times".
    IOLog("MUVVESK: bus reset\n");
    ASSERT_TRUE(KernelLog::setFile(""));  // writes out what is waiting

    std::vector<std::string> file = fileLines(path);
    EXPECT_EQ(withoutStamps(file),
              (std::vector<std::string>{"MUVVESK: bus reset", "last message repeated 4 times", "MUVVESK: ready",
                                        "last message repeated 1 times", "MUVVESK: bus reset",
                                        "last message repeated 2 times", "last message repeated 1 times"}));
    ASSERT_EQ(file.size(), 7u);
    EXPECT_EQ(file[5], "[     1.000000] last message repeated 2 times");
    // The lines in memory are all there, as written.
    std::vector<std::string> lines = KernelLog::lines();
    // Memory keeps each repeat: 5 + 2 + 1 + 1 + 1 + 1 lines, of which two are "ready".
    EXPECT_EQ(lines.size(), 11u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "MUVVESK: bus reset"), 9);
    SimClock::useMonotonic();
}

TEST(KernelLog, FileRotatesIntoABoundedNumberOfBoundedFiles) {
    SimClock::useManual(0);
    const std::string path = ::testing::TempDir() + "kernel-log-rotation.log";
    auto old = [&](int i) { return path + "." + std::to_string(i); };
    // The file numbered 2 must not exist beforehand, or the check that rotation never makes it
    // would fail.
    for (const std::string& p : {path, old(0), old(1), old(2)}) std::remove(p.c_str());
    // At most 100 bytes a file and two old ones; number 0 is the newest of them.
    KernelLog::setFileRotation(100, 2);
    ASSERT_TRUE(KernelLog::setFile(path));
    // 25 bytes a line with its stamp: four lines fill a file.
    std::vector<std::string> written;
    for (int i = 0; i < 30; ++i) {
        // Starting at 100 keeps the number at three digits, and so each line at the same length.
        written.push_back("line " + std::to_string(100 + i));
        IOLog("%s\n", written.back().c_str());
    }
    const std::string longLine(150, 'x');  // gets a file of its own
    IOLog("%s\nafter\n", longLine.c_str());
    written.push_back(longLine);
    written.push_back("after");
    ASSERT_TRUE(KernelLog::setFile(""));
    KernelLog::setFileRotation(KernelLog::kDefaultFileBytes, KernelLog::kDefaultOldFiles);

    // The first 28 lines fill seven files, which leaves 128 and 129 in the current one. The long
    // line pushes that file to number 0, and "after" then pushes it on to number 1.
    EXPECT_EQ(withoutStamps(fileLines(old(1))), (std::vector<std::string>{"line 128", "line 129"}));
    EXPECT_EQ(withoutStamps(fileLines(old(0))), std::vector<std::string>{longLine});
    EXPECT_EQ(withoutStamps(fileLines(path)), std::vector<std::string>{"after"});
    EXPECT_FALSE(std::filesystem::exists(old(2)));

    // Reopened, the file goes on from its size.
    ASSERT_TRUE(KernelLog::setFile(path));
    // "after" takes 22 bytes with stamp and newline and "more" takes 21. Together they pass 40, so
    // the file rotates; had the size started again from 0, "more" would have fitted.
    KernelLog::setFileRotation(40, 1);
    IOLog("more\n");
    ASSERT_TRUE(KernelLog::setFile(""));
    KernelLog::setFileRotation(KernelLog::kDefaultFileBytes, KernelLog::kDefaultOldFiles);
    EXPECT_EQ(withoutStamps(fileLines(old(0))), std::vector<std::string>{"after"});
    EXPECT_EQ(withoutStamps(fileLines(path)), std::vector<std::string>{"more"});
    SimClock::useMonotonic();
}

TEST(IOLib, AlignedAllocationsAreAligned) {
    for (vm_size_t alignment : {1ul, 32ul, 4096ul, 100ul}) {
        void* p = IOMallocAligned(1000, alignment);
        ASSERT_NE(p, nullptr);
        // An alignment that is not a power of two is rounded up to the next one: 100 has to give
        // 128.
        vm_size_t power = 1;
        while (power < alignment) power <<= 1;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % power, 0u) << alignment;
        IOFreeAligned(p, 1000);
    }
    void* p = IOMalloc(0);
    // A request for no bytes still gives a pointer, which is freed like the others.
    EXPECT_NE(p, nullptr);
    IOFree(p, 0);
}

TEST(IOLock, HeldByOneThreadAtATime) {
    IOLock* lock = IOLockAlloc();
    ASSERT_NE(lock, nullptr);
    // Tries from another thread, as the owner's own second try would not show exclusion. The
    // thread that took the lock also gives it back, and get() waits for the answer.
    auto tryElsewhere = [lock] {
        return std::async(std::launch::async, [lock] {
                   bool taken = IOLockTryLock(lock);
                   if (taken) IOLockUnlock(lock);
                   return taken;
               }).get();
    };
    IOLockLock(lock);
    EXPECT_FALSE(tryElsewhere());
    IOLockUnlock(lock);
    EXPECT_TRUE(tryElsewhere());
    IOLockFree(lock);
    IOLockFree(nullptr);
}

TEST(IOLib, ClockCallsReadTheMachineClock) {
    SimClock::useManual(5000);
    uint64_t t = 0;
    clock_get_uptime(&t);
    EXPECT_EQ(t, 5000u);
    EXPECT_EQ(mach_absolute_time(), 5000u);
    uint64_t ns = 0, abs = 0;
    absolutetime_to_nanoseconds(123, &ns);
    nanoseconds_to_absolutetime(456, &abs);
    // Absolute time counts nanoseconds here, so both conversions leave the number as it is.
    EXPECT_EQ(ns, 123u);
    EXPECT_EQ(abs, 456u);
    clock_interval_to_absolutetime_interval(200, kMillisecondScale, &abs);
    EXPECT_EQ(abs, 200000000u);
    clock_interval_to_deadline(1, kMicrosecondScale, &abs);
    // The deadline is absolute: 5000 now plus 1000 ns.
    EXPECT_EQ(abs, 6000u);

    auto sleeper = std::async(std::launch::async, [] { IOSleep(10); });
    // It wakes only once the manual clock has moved 10 ms.
    int steps = 0;
    while (sleeper.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && steps < 100) {
        SimClock::advance(1000000);
        ++steps;
    }
    // Ten steps of 1 ms make the sleep; there may be more if the sleeper read the clock after the
    // first steps.
    EXPECT_GE(steps, 10);
    sleeper.get();
    SimClock::useMonotonic();
}

TEST(IOMemoryDescriptor, ReadsAndWritesStayInside) {
    UInt8 buffer[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    IOMemoryDescriptor* md = IOMemoryDescriptor::withAddress(buffer, sizeof buffer, kIODirectionInOut);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->getLength(), 8u);
    EXPECT_EQ(md->getDirection(), kIODirectionInOut);
    EXPECT_EQ(md->prepare(), kIOReturnSuccess);
    EXPECT_TRUE(md->isPrepared());

    UInt8 out[8] = {};
    EXPECT_EQ(md->readBytes(6, out, 8), 2u);  // cut at the end
    EXPECT_EQ(out[0], 6);
    // An offset past the end copies nothing and is no error.
    EXPECT_EQ(md->readBytes(9, out, 1), 0u);
    const UInt8 in[3] = {0xAA, 0xBB, 0xCC};
    EXPECT_EQ(md->writeBytes(1, in, 3), 3u);
    EXPECT_EQ(buffer[1], 0xAA);
    // Three bytes from offset 1 fill 1 to 3, so 4 keeps its old value. The write goes straight
    // into the caller's buffer.
    EXPECT_EQ(buffer[4], 4);
    EXPECT_EQ(md->getBytesNoCopy(), buffer);
    EXPECT_EQ(md->getBytesNoCopy(4, 4), buffer + 4);
    // 5 + 4 is one past the end. Unlike readBytes(), which shortens the copy, this gives null,
    // since a pointer cannot tell the caller of a shorter length.
    EXPECT_EQ(md->getBytesNoCopy(5, 4), nullptr);

    EXPECT_EQ(md->complete(), kIOReturnSuccess);
    // Each complete() needs a prepare() before it; the one above is used up.
    EXPECT_EQ(md->complete(), kIOReturnNotReady);
    md->release();
    EXPECT_EQ(IOMemoryDescriptor::withAddress(nullptr, 4, kIODirectionIn), nullptr);
    EXPECT_EQ(IOMemoryDescriptor::withAddress(buffer, 0, kIODirectionIn), nullptr);
}

TEST(IOReturn, EveryCodeHasItsOwnText) {
    std::set<std::string> texts;
    std::set<IOReturn> codes;
// Runs once for each entry of the code list, so a new code is covered without a change here. Both
// are sets: two codes that shared a text would leave fewer texts than codes.
#define COLLECT(name, low, text)                                    \
    codes.insert(name);                                             \
    texts.insert(IOService::stringFromReturn(name));                \
    EXPECT_STRNE(IOService::stringFromReturn(name), "unknown result") << #name;
    IORETURN_COMMON_CODES(COLLECT)
#undef COLLECT
    EXPECT_EQ(texts.size(), codes.size());
    // The codes are negative as signed numbers, so they are compared unsigned.
    EXPECT_EQ(static_cast<UInt32>(kIOReturnError), 0xE00002BCu);
    EXPECT_EQ(static_cast<UInt32>(kIOReturnNotFound), 0xE00002F0u);
    EXPECT_STREQ(IOService::stringFromReturn(kIOReturnSuccess), "success");
    EXPECT_STREQ(IOService::stringFromReturn(0x1234), "unknown result");
}

}  // namespace
