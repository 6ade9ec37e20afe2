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

#include <cstdio>
#include <fstream>
#include <future>
#include <set>

namespace {

using platform::KernelLog;
using platform::SimClock;

TEST(KernelLog, EachLineOfEachCallIsALine) {
    KernelLog::clear();
    IOLog("MUVVESK: bus reset\n");
    IOLog("first\nsecond\n");
    IOLog("no newline %d", 42);
    IOLog("%s", std::string(2000, 'x').c_str());  // longer than the stack buffer
    std::vector<std::string> lines = KernelLog::lines();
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
    EXPECT_TRUE(KernelLog::waitFor("ready", 5 * SimClock::kNsPerSecond));
    writer.get();

    auto waiter = std::async(std::launch::async, [] {
        return KernelLog::waitFor("never", SimClock::kNsPerSecond);
    });
    // Advance until it gives up; it cannot before a whole second.
    uint64_t advanced = 0;
    while (waiter.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && advanced < 100) {
        SimClock::advance(100 * 1000000ull);
        ++advanced;
    }
    EXPECT_GE(advanced, 10u);
    EXPECT_FALSE(waiter.get());
    SimClock::useMonotonic();
}

TEST(KernelLog, FileGetsEachLineWithItsUptime) {
    SimClock::useManual(12 * SimClock::kNsPerSecond + 345000);
    std::string path = ::testing::TempDir() + "kernel-log-test.log";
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

TEST(IOLib, AlignedAllocationsAreAligned) {
    for (vm_size_t alignment : {1ul, 32ul, 4096ul, 100ul}) {
        void* p = IOMallocAligned(1000, alignment);
        ASSERT_NE(p, nullptr);
        vm_size_t power = 1;
        while (power < alignment) power <<= 1;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % power, 0u) << alignment;
        IOFreeAligned(p, 1000);
    }
    void* p = IOMalloc(0);
    EXPECT_NE(p, nullptr);
    IOFree(p, 0);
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
    EXPECT_EQ(ns, 123u);
    EXPECT_EQ(abs, 456u);
    clock_interval_to_absolutetime_interval(200, kMillisecondScale, &abs);
    EXPECT_EQ(abs, 200000000u);
    clock_interval_to_deadline(1, kMicrosecondScale, &abs);
    EXPECT_EQ(abs, 6000u);

    auto sleeper = std::async(std::launch::async, [] { IOSleep(10); });
    // It wakes only once the manual clock has moved 10 ms.
    int steps = 0;
    while (sleeper.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && steps < 100) {
        SimClock::advance(1000000);
        ++steps;
    }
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
    EXPECT_EQ(md->readBytes(9, out, 1), 0u);
    const UInt8 in[3] = {0xAA, 0xBB, 0xCC};
    EXPECT_EQ(md->writeBytes(1, in, 3), 3u);
    EXPECT_EQ(buffer[1], 0xAA);
    EXPECT_EQ(buffer[4], 4);
    EXPECT_EQ(md->getBytesNoCopy(), buffer);
    EXPECT_EQ(md->getBytesNoCopy(4, 4), buffer + 4);
    EXPECT_EQ(md->getBytesNoCopy(5, 4), nullptr);

    EXPECT_EQ(md->complete(), kIOReturnSuccess);
    EXPECT_EQ(md->complete(), kIOReturnNotReady);
    md->release();
    EXPECT_EQ(IOMemoryDescriptor::withAddress(nullptr, 4, kIODirectionIn), nullptr);
    EXPECT_EQ(IOMemoryDescriptor::withAddress(buffer, 0, kIODirectionIn), nullptr);
}

TEST(IOReturn, EveryCodeHasItsOwnText) {
    std::set<std::string> texts;
    std::set<IOReturn> codes;
#define COLLECT(name, low, text)                                    \
    codes.insert(name);                                             \
    texts.insert(IOService::stringFromReturn(name));                \
    EXPECT_STRNE(IOService::stringFromReturn(name), "unknown result") << #name;
    IORETURN_COMMON_CODES(COLLECT)
#undef COLLECT
    EXPECT_EQ(texts.size(), codes.size());
    EXPECT_EQ(static_cast<UInt32>(kIOReturnError), 0xE00002BCu);
    EXPECT_EQ(static_cast<UInt32>(kIOReturnNotFound), 0xE00002F0u);
    EXPECT_STREQ(IOService::stringFromReturn(kIOReturnSuccess), "success");
    EXPECT_STREQ(IOService::stringFromReturn(0x1234), "unknown result");
}

}  // namespace
