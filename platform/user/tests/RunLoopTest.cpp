// CoreFoundation run loops: sources signalled from other threads, stops,
// observers, modes and time-outs on the machine's clock.
#include <CoreFoundation/CoreFoundation.h>

#include "SimClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// The info of a test source: it records how often, on which thread and with what extra step the
// source performed. It must outlive the source, which keeps a bare pointer to it.
struct Counter {
    std::atomic<int> performed{0};
    // Goes up in the context's retain and down in its release, so 0 at the end shows that the
    // source gave its info back.
    std::atomic<int> retained{0};
    // Not atomic: the test that reads it does so after the run, on the thread that ran the loop.
    std::thread::id performedOn;
    std::function<void()> onPerform;
};

// Returns a source the caller owns and must release. CoreFoundation copies the context, so a local
// one will do, and its zeroed callbacks mean that nothing is called for them.
CFRunLoopSourceRef newSource(Counter* counter, CFIndex order = 0) {
    CFRunLoopSourceContext context{};
    context.info = counter;
    context.retain = [](const void* info) {
        static_cast<Counter*>(const_cast<void*>(info))->retained++;
        return info;
    };
    context.release = [](const void* info) { static_cast<Counter*>(const_cast<void*>(info))->retained--; };
    context.perform = [](void* info) {
        auto* c = static_cast<Counter*>(info);
        c->performed++;
        c->performedOn = std::this_thread::get_id();
        // Calling an empty std::function would throw, so tests that merely count can leave it
        // unset.
        if (c->onPerform) c->onPerform();
    };
    return CFRunLoopSourceCreate(kCFAllocatorDefault, order, &context);
}

// The mode comes from a Copy function and so must be released here. It is null while the loop is
// not running, which reads as "(none)".
std::string modeOf(CFRunLoopRef rl) {
    CFStringRef mode = CFRunLoopCopyCurrentMode(rl);
    if (!mode) return "(none)";
    char text[64];
    EXPECT_TRUE(CFStringGetCString(mode, text, sizeof text, kCFStringEncodingUTF8));
    CFRelease(mode);
    return text;
}

TEST(RunLoop, ASourceSignalledElsewherePerformsOnTheLoopsThread) {
    Counter counter;
    CFRunLoopSourceRef source = newSource(&counter);
    // Creating the source retains the info once.
    EXPECT_EQ(counter.retained, 1);
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    EXPECT_EQ(CFRunLoopGetCurrent(), rl);
    CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
    // The default mode is one of the common modes, so a source added to it is found there too.
    EXPECT_TRUE(CFRunLoopContainsSource(rl, source, kCFRunLoopCommonModes));

    std::thread signaller([&] {
        // Signalling only marks the source as pending; the wake-up makes a sleeping loop look at
        // it. If both come before the run starts, the mark is still there when it does.
        CFRunLoopSourceSignal(source);
        CFRunLoopWakeUp(rl);
    });
    // A million seconds is more than eleven days, so a lost wake-up shows as a hang and not as a
    // passing time-out. The last argument ends the run after one handled source.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e6, true), kCFRunLoopRunHandledSource);
    signaller.join();
    EXPECT_EQ(counter.performed, 1);
    EXPECT_EQ(counter.performedOn, std::this_thread::get_id());

    CFRunLoopRemoveSource(rl, source, kCFRunLoopDefaultMode);
    // With its one source removed the mode is empty, so the run finishes at once in spite of the
    // long time-out.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e6, false), kCFRunLoopRunFinished);
    // Drops the last reference, which makes the source release its info.
    CFRelease(source);
    EXPECT_EQ(counter.retained, 0);
}

TEST(RunLoop, StopFromAnotherThreadEndsTheRunAndAnEarlyStopTheNextOne) {
    Counter counter;
    CFRunLoopSourceRef source = newSource(&counter);
    // Hands the runner's loop to the main thread, and only after the first run is over, so the
    // stops sent below cannot end that run instead.
    std::promise<CFRunLoopRef> loop;
    std::atomic<int> runs{0};
    std::thread runner([&] {
        CFRunLoopRef rl = CFRunLoopGetCurrent();
        // Never signalled: it just keeps the mode from being empty, so both runs end by a stop and
        // not for want of sources.
        CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
        CFRunLoopStop(rl);  // before running: the first run ends at once
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e6, false), kCFRunLoopRunStopped);
        // The retained reference passes to the main thread, which releases it after the join.
        loop.set_value(static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(rl))));
        CFRunLoopRun();
        runs++;
    });
    CFRunLoopRef rl = loop.get_future().get();
    // Stop until the run has ended: a stop before it started is kept for it.
    while (runs == 0) {
        CFRunLoopStop(rl);
        std::this_thread::yield();
    }
    runner.join();
    CFRelease(rl);  // held so that no stop reaches a loop whose thread has ended
    EXPECT_EQ(counter.performed, 0);
    CFRelease(source);
}

// An observer does not count as work: a mode that holds nothing else is empty, and the observer is
// not even told of an entry or exit.
TEST(RunLoop, ALoopWithoutSourcesFinishesAtOnce) {
    std::atomic<int> calls{0};
    // Without retain and release callbacks the observer borrows calls, which must outlive it.
    CFRunLoopObserverContext context{0, &calls, nullptr, nullptr, nullptr};
    CFRunLoopObserverRef observer = CFRunLoopObserverCreate(
        kCFAllocatorDefault, kCFRunLoopAllActivities, true, 0,
        [](CFRunLoopObserverRef, CFRunLoopActivity, void* info) { (*static_cast<std::atomic<int>*>(info))++; },
        &context);
    CFRunLoopAddObserver(CFRunLoopGetCurrent(), observer, kCFRunLoopDefaultMode);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e6, false), kCFRunLoopRunFinished);
    CFRunLoopRun();  // returns as well
    EXPECT_EQ(calls, 0);
    CFRunLoopRemoveObserver(CFRunLoopGetCurrent(), observer, kCFRunLoopDefaultMode);
    CFRelease(observer);
}

// The events of a run in order, along with the loop, which note needs to ask for the current mode.
struct Journal {
    std::vector<std::string> entries;
    CFRunLoopRef loop;
};

// Adds the activity and the mode it was seen in, such as "exit kCFRunLoopDefaultMode". The
// observers in these tests that use it ask for entry and exit alone.
void note(CFRunLoopObserverRef, CFRunLoopActivity activity, void* info) {
    auto* j = static_cast<Journal*>(info);
    const char* name = activity == kCFRunLoopEntry ? "entry"
                       : activity == kCFRunLoopExit ? "exit"
                       : activity == kCFRunLoopBeforeWaiting ? "wait"
                                                             : "woken";
    j->entries.push_back(name + std::string(" ") + modeOf(j->loop));
}

TEST(RunLoop, ObserversSeeEntryOnceAndExitInTheirOrder) {
    Journal journal{{}, CFRunLoopGetCurrent()};
    CFRunLoopObserverContext context{0, &journal, nullptr, nullptr, nullptr};
    // Repeats and asks for the exit alone, so it reports once at the end of each run.
    CFRunLoopObserverRef late =
        CFRunLoopObserverCreate(kCFAllocatorDefault, kCFRunLoopExit, true, 5, note, &context);
    // Does not repeat: it is spent on the first entry and so reports neither the exit it also
    // asked for nor the second run.
    CFRunLoopObserverRef entryOnce =
        CFRunLoopObserverCreate(kCFAllocatorDefault, kCFRunLoopEntry | kCFRunLoopExit, false, 0, note, &context);
    Counter counter;
    CFRunLoopSourceRef source = newSource(&counter);
    counter.onPerform = [&] {
        journal.entries.push_back("perform " + modeOf(journal.loop));
        // CFRunLoopRun has no time-out and the source stays in the mode, so this stop is what ends
        // the run.
        CFRunLoopStop(journal.loop);
    };
    CFRunLoopRef rl = journal.loop;
    CFRunLoopAddObserver(rl, late, kCFRunLoopDefaultMode);
    CFRunLoopAddObserver(rl, entryOnce, kCFRunLoopDefaultMode);
    CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
    EXPECT_EQ(modeOf(rl), "(none)");

    // The first run gives entry, perform and exit; the second gives perform and exit, as the entry
    // observer is spent. That makes the five entries below.
    for (int run = 0; run < 2; ++run) {
        CFRunLoopSourceSignal(source);
        CFRunLoopRun();
    }
    EXPECT_EQ(journal.entries,
              (std::vector<std::string>{"entry kCFRunLoopDefaultMode", "perform kCFRunLoopDefaultMode",
                                        "exit kCFRunLoopDefaultMode", "perform kCFRunLoopDefaultMode",
                                        "exit kCFRunLoopDefaultMode"}));
    CFRunLoopRemoveSource(rl, source, kCFRunLoopDefaultMode);
    CFRunLoopRemoveObserver(rl, late, kCFRunLoopDefaultMode);
    CFRunLoopRemoveObserver(rl, entryOnce, kCFRunLoopDefaultMode);
    CFRelease(source);
    CFRelease(late);
    CFRelease(entryOnce);
}

// The outer source starts a nested run in a mode that holds only the inner source, so the two
// modes must keep their sources apart.
TEST(RunLoop, ARunInAnotherModeInsideAPerformSeesOnlyThatMode) {
    CFStringRef other = CFStringCreateWithCString(kCFAllocatorDefault, "other", kCFStringEncodingUTF8);
    Counter outer, inner;
    CFRunLoopSourceRef outerSource = newSource(&outer);
    CFRunLoopSourceRef innerSource = newSource(&inner);
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    CFRunLoopAddSource(rl, outerSource, kCFRunLoopDefaultMode);
    CFRunLoopAddSource(rl, innerSource, other);
    std::string innerMode;
    inner.onPerform = [&] { innerMode = modeOf(rl); };
    outer.onPerform = [&] {
        CFRunLoopSourceSignal(innerSource);
        // The source is pending again while it performs. The inner run must pass it over, and the
        // outer run returns after one handled source, so outer.performed stays at 1.
        CFRunLoopSourceSignal(outerSource);  // for later: not performed by the inner run
        EXPECT_EQ(CFRunLoopRunInMode(other, 1e6, true), kCFRunLoopRunHandledSource);
    };
    CFRunLoopSourceSignal(outerSource);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e6, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(outer.performed, 1);
    EXPECT_EQ(inner.performed, 1);
    // Recorded during the inner perform, so the current mode is that of the innermost run.
    EXPECT_EQ(innerMode, "other");
    CFRunLoopRemoveSource(rl, outerSource, kCFRunLoopDefaultMode);
    CFRunLoopRemoveSource(rl, innerSource, other);
    CFRelease(outerSource);
    CFRelease(innerSource);
    CFRelease(other);
}

TEST(RunLoop, AnInvalidatedSourceLeavesEveryLoopAndNeverPerforms) {
    Counter counter;
    CFRunLoopSourceRef source = newSource(&counter);
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
    // Signalled before it is invalidated, so a pending signal must be dropped as well.
    CFRunLoopSourceSignal(source);
    CFRunLoopSourceInvalidate(source);
    EXPECT_FALSE(CFRunLoopSourceIsValid(source));
    EXPECT_FALSE(CFRunLoopContainsSource(rl, source, kCFRunLoopDefaultMode));
    // Adding an invalid source has no effect, so the mode is still empty and the run finishes at
    // once.
    CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e6, true), kCFRunLoopRunFinished);
    EXPECT_EQ(counter.performed, 0);
    // The one reference left is the test's own, so the loop has let go of the source.
    EXPECT_EQ(CFGetRetainCount(source), 1);
    CFRelease(source);
    EXPECT_EQ(counter.retained, 0);
}

TEST(RunLoop, TimeOutsFollowTheMachinesClock) {
    // From here the machine's clock stands at 0 and moves only when advance is called.
    platform::SimClock::useManual(0);
    Counter counter;
    CFRunLoopSourceRef source = newSource(&counter);
    std::promise<SInt32> result;
    std::thread runner([&] {
        CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
        // The source is never signalled, so the time-out of 10000 machine seconds is the way this
        // run ends.
        result.set_value(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10000.0, false));
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    });
    // Hours of machine time pass at once, again until the run has seen them;
    // a loop waiting on another clock would hang.
    auto done = result.get_future();
    // An advance made before the run has read its start does not count towards its time-out, so
    // the step is repeated. Each step is the full 10000 seconds, so one after the start is enough.
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        platform::SimClock::advance(10000 * platform::SimClock::kNsPerSecond);
    EXPECT_EQ(done.get(), kCFRunLoopRunTimedOut);
    runner.join();
    CFRelease(source);
    // The clock is shared by the process; left on manual, it would stand still for later tests. It
    // is switched back after the join, when no run depends on it any more.
    platform::SimClock::useMonotonic();
}

TEST(CFString, TextComparesAndCopiesOut) {
    CFStringRef a = CFStringCreateWithCString(kCFAllocatorDefault, "MUVVESK", kCFStringEncodingUTF8);
    CFStringRef b = CFStringCreateWithCString(kCFAllocatorDefault, "MUVVESK", kCFStringEncodingUTF8);
    EXPECT_TRUE(CFEqual(a, b));
    EXPECT_FALSE(CFEqual(a, kCFRunLoopDefaultMode));
    // The text has 7 characters and needs an eighth byte for the terminator: a buffer of 7 is
    // refused, one of 8 is just enough.
    char small[7], fits[8];
    EXPECT_FALSE(CFStringGetCString(a, small, sizeof small, kCFStringEncodingUTF8));
    EXPECT_TRUE(CFStringGetCString(a, fits, sizeof fits, kCFStringEncodingUTF8));
    EXPECT_STREQ(fits, "MUVVESK");
    EXPECT_EQ(CFRetain(a), a);
    // One reference from the creation and one from CFRetain, hence the two releases of a.
    EXPECT_EQ(CFGetRetainCount(a), 2);
    CFRelease(a);
    CFRelease(a);
    CFRelease(b);
}

}  // namespace
