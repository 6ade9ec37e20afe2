// The work loop's gate, runAction, timers on the manual clock, and the
// command gate.
#include <IOKit/IOCommandGate.h>
#include <IOKit/IOLib.h>
#include <IOKit/IOTimerEventSource.h>
#include <IOKit/IOWorkLoop.h>

#include "KernelTestSupport.h"
#include "SimClock.h"
#include "SimThread.h"

#include <atomic>
#include <chrono>
#include <future>

namespace {

using platform::SimClock;
constexpr uint64_t kMs = 1000000;

struct LoopFixture : ::testing::Test {
    void SetUp() override {
        SimClock::useManual(1000 * kMs);
        loop = IOWorkLoop::workLoop();
        ASSERT_NE(loop, nullptr);
    }
    void TearDown() override {
        for (IOTimerEventSource* t : timers) {
            loop->removeEventSource(t);
            t->release();
        }
        if (loop) loop->release();
        SimClock::useMonotonic();
    }

    // A timer on the loop whose action counts its firings and runs extra.
    struct Timer {
        IOTimerEventSource* source = nullptr;
        std::atomic<int> fired{0};
        std::function<void(IOTimerEventSource*)> extra;
    };
    static void onTimer(OSObject*, IOTimerEventSource* sender) {
        Timer* t = sOwners[sender];
        if (t->extra) t->extra(sender);
        ++t->fired;
    }
    Timer& addTimer() {
        auto* t = new Timer;
        owned.emplace_back(t);
        t->source = IOTimerEventSource::timerEventSource(loop, &LoopFixture::onTimer);
        sOwners[t->source] = t;
        timers.push_back(t->source);
        EXPECT_EQ(loop->addEventSource(t->source), kIOReturnSuccess);
        return *t;
    }
    static bool firedAtLeast(Timer& t, int n) {
        return ktest::eventually([&] { return t.fired.load() >= n; });
    }

    IOWorkLoop* loop = nullptr;
    std::vector<IOTimerEventSource*> timers;
    std::vector<std::unique_ptr<Timer>> owned;
    static inline std::map<IOTimerEventSource*, Timer*> sOwners;
};

struct ActionRecord {
    std::thread::id thread;
    bool inGate = false;
    int depth = 0;
};

IOReturn recordAction(OSObject* target, void* record, void* nest, void*, void*) {
    auto* r = static_cast<ActionRecord*>(record);
    auto* loop = OSDynamicCast(IOWorkLoop, target);
    r->thread = std::this_thread::get_id();
    r->inGate = loop->inGate();
    ++r->depth;
    if (nest) return loop->runAction(&recordAction, loop, record, nullptr);  // recursion
    return kIOReturnNotReady;  // any distinctive result
}

using WorkLoop = LoopFixture;

TEST_F(WorkLoop, RunActionRunsOnTheCallersThreadUnderTheGate) {
    ActionRecord r;
    EXPECT_EQ(loop->runAction(&recordAction, loop, &r), kIOReturnNotReady);
    EXPECT_EQ(r.thread, std::this_thread::get_id());
    EXPECT_TRUE(r.inGate);
    EXPECT_FALSE(loop->inGate());
    EXPECT_FALSE(loop->onThread());
}

TEST_F(WorkLoop, RunActionIsInlineWhenTheGateIsHeldAndRecursive) {
    loop->closeGate();
    loop->closeGate();  // the gate nests
    ActionRecord r;
    EXPECT_EQ(loop->runAction(&recordAction, loop, &r, &r), kIOReturnNotReady);
    EXPECT_EQ(r.depth, 2);
    EXPECT_EQ(r.thread, std::this_thread::get_id());
    EXPECT_TRUE(loop->inGate());
    auto other = std::async(std::launch::async, [this] { return loop->tryCloseGate(); });
    EXPECT_FALSE(other.get());  // still held here
    loop->openGate();
    EXPECT_TRUE(loop->inGate());
    loop->openGate();
    EXPECT_FALSE(loop->inGate());
    // Free again: another thread gets it (the loop's own thread may hold it
    // for a moment while it looks at its event sources).
    auto again = std::async(std::launch::async, [this] {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (loop->tryCloseGate()) {
                loop->openGate();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    });
    EXPECT_TRUE(again.get());
}

TEST_F(WorkLoop, ActionsFromManyThreadsNeverOverlap) {
    struct Shared { std::atomic<int> inside{0}; bool overlapped = false; int count = 0; } shared;
    auto action = [](OSObject*, void* arg, void*, void*, void*) -> IOReturn {
        auto* s = static_cast<Shared*>(arg);
        if (s->inside.fetch_add(1) != 0) s->overlapped = true;
        ++s->count;  // unguarded on purpose: the gate guards it
        s->inside.fetch_sub(1);
        return kIOReturnSuccess;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) loop->runAction(action, loop, &shared);
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(shared.overlapped);
    EXPECT_EQ(shared.count, 4000);
}

TEST_F(WorkLoop, TimerFiresOnTheLoopThreadUnderTheGate) {
    Timer& t = addTimer();
    std::atomic<bool> onThread{false}, inGate{false};
    t.extra = [&](IOTimerEventSource* sender) {
        onThread = loop->onThread() && sender->onThread();
        inGate = loop->inGate();
    };
    EXPECT_EQ(t.source->setTimeoutMS(10), kIOReturnSuccess);
    EXPECT_TRUE(t.source->isArmed());
    SimClock::advance(10 * kMs);
    ASSERT_TRUE(firedAtLeast(t, 1));
    EXPECT_TRUE(onThread);
    EXPECT_TRUE(inGate);
    EXPECT_FALSE(t.source->isArmed());  // one-shot
}

// Each case arms the subject, then a probe timer shows the loop has looked
// at the clock: when the probe fires, the subject's state is settled.
TEST_F(WorkLoop, TimerDeadlinesCancelAndRearm) {
    struct Case {
        const char* name;
        std::function<void(IOTimerEventSource*)> arm;
        uint64_t probeMs;     // first look
        int firedAtProbe;
        uint64_t laterMs;     // second look
        int firedLater;
    };
    const Case cases[] = {
        {"not before its deadline", [](IOTimerEventSource* s) { s->setTimeoutMS(100); }, 99, 0, 100, 1},
        {"cancelled", [](IOTimerEventSource* s) { s->setTimeoutMS(50); s->cancelTimeout(); }, 60, 0, 500, 0},
        {"re-armed later", [](IOTimerEventSource* s) { s->setTimeoutMS(50); s->setTimeoutMS(200); }, 100, 0, 200, 1},
        {"re-armed earlier", [](IOTimerEventSource* s) { s->setTimeoutMS(200); s->setTimeoutUS(50000); }, 50, 1, 300, 1},
        {"absolute time", [](IOTimerEventSource* s) { s->wakeAtTime(SimClock::now() + 30 * kMs); }, 29, 0, 30, 1},
        {"scaled interval", [](IOTimerEventSource* s) { s->setTimeout(3, kMillisecondScale); }, 2, 0, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Timer& subject = addTimer();
        Timer& probe = addTimer();
        const uint64_t start = SimClock::now();
        c.arm(subject.source);
        probe.source->wakeAtTime(start + c.probeMs * kMs);
        SimClock::advance(c.probeMs * kMs);
        ASSERT_TRUE(firedAtLeast(probe, 1));
        // A subject due at the probe's instant may have been looked at in the
        // pass before the clock moved: it fires in the next pass.
        if (c.firedAtProbe) {
            EXPECT_TRUE(firedAtLeast(subject, c.firedAtProbe));
        }
        EXPECT_EQ(subject.fired.load(), c.firedAtProbe);
        probe.source->wakeAtTime(start + c.laterMs * kMs);
        SimClock::advance((c.laterMs - c.probeMs) * kMs);
        ASSERT_TRUE(firedAtLeast(probe, 2));
        if (c.firedLater) {
            EXPECT_TRUE(firedAtLeast(subject, c.firedLater));
        }
        EXPECT_EQ(subject.fired.load(), c.firedLater);
    }
}

TEST_F(WorkLoop, ArmingAndCancellingNeverWaitForTheGate) {
    Timer& t = addTimer();
    loop->closeGate();  // held here, as by a long action
    auto armer = std::async(std::launch::async, [&] {
        t.source->setTimeoutMS(5);
        t.source->cancelTimeout();
        t.source->setTimeoutMS(5);
        return true;
    });
    ASSERT_EQ(armer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    SimClock::advance(5 * kMs);
    loop->openGate();
    EXPECT_TRUE(firedAtLeast(t, 1));
}

TEST_F(WorkLoop, HandlerMayRearmItsTimerAndRunActionsInline) {
    Timer& t = addTimer();
    std::atomic<bool> inlineRan{false};
    t.extra = [&](IOTimerEventSource* sender) {
        ActionRecord r;
        loop->runAction(&recordAction, loop, &r);
        inlineRan = r.thread == std::this_thread::get_id();
        if (t.fired.load() < 2) sender->setTimeoutMS(10);  // periodic, as a restart tick
    };
    t.source->setTimeoutMS(10);
    for (int i = 1; i <= 3; ++i) {
        SimClock::advance(10 * kMs);
        ASSERT_TRUE(firedAtLeast(t, i));
    }
    EXPECT_TRUE(inlineRan);
    EXPECT_FALSE(t.source->isArmed());
}

// What the driver's restart relies on when the machine runs on simulated
// time: timers of two loops and a sleeping thread each wake at their
// deadline, in deadline order, and an action that sleeps holds back its own
// loop's later timer, not the rest of the machine.
TEST_F(WorkLoop, OnSimulatedTimeTimersAndSleepsWakeInDeadlineOrder) {
    SimClock::useSimulated(1000 * kMs);
    const uint64_t start = SimClock::now();
    ktest::Journal journal;
    auto note = [&](const char* what) {
        journal.add(std::string(what) + " " + std::to_string((SimClock::now() - start) / kMs));
    };
    Timer& sleepy = addTimer();
    sleepy.extra = [&](IOTimerEventSource*) {
        note("sleepy fires");
        IOSleep(15);
        note("sleepy woke");
    };
    Timer& behind = addTimer();
    behind.extra = [&](IOTimerEventSource*) { note("behind"); };
    IOWorkLoop* other = IOWorkLoop::workLoop();
    Timer& early = addTimer();
    loop->removeEventSource(early.source);
    other->addEventSource(early.source);
    early.extra = [&](IOTimerEventSource*) { note("other loop"); };

    sleepy.source->setTimeoutMS(30);
    behind.source->setTimeoutMS(35);
    early.source->setTimeoutMS(10);
    platform::SimThread sleeper([&] {
        IOSleep(40);
        note("sleeper");
    });
    sleeper.join();
    SimClock::sleepFor(20 * kMs);

    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"other loop 10", "sleepy fires 30", "sleeper 40",
                                                           "sleepy woke 45", "behind 45"}));
    other->removeEventSource(early.source);
    other->release();
}

TEST_F(WorkLoop, TimerWithoutActionOrLoopDoesNotArm) {
    IOTimerEventSource* bare = IOTimerEventSource::timerEventSource(loop);
    EXPECT_EQ(bare->setTimeoutMS(1), kIOReturnNoResources);
    bare->release();
    Timer& t = addTimer();
    t.source->setTimeoutMS(1);
    loop->removeEventSource(t.source);  // removing cancels
    EXPECT_FALSE(t.source->isArmed());
    loop->addEventSource(t.source);
    EXPECT_EQ(loop->removeEventSource(t.source), kIOReturnSuccess);
    EXPECT_EQ(loop->removeEventSource(t.source), kIOReturnBadArgument);
    loop->addEventSource(t.source);
}

TEST_F(WorkLoop, LoopReleasedFromItsOwnTimerFinishesCleanly) {
    IOWorkLoop* doomed = IOWorkLoop::workLoop();
    static std::atomic<bool> ran{false};
    auto action = [](OSObject* owner, IOTimerEventSource*) {
        ran = true;
        owner->release();  // the loop's last reference, on its own thread
    };
    IOTimerEventSource* timer = IOTimerEventSource::timerEventSource(doomed, action);
    doomed->addEventSource(timer);
    timer->setTimeoutMS(10);
    timer->release();  // the loop holds it now
    // From here the reference belongs to the action; only the clock moves.
    SimClock::advance(10 * kMs);
    EXPECT_TRUE(ktest::eventually([] { return ran.load(); }));
}

TEST_F(WorkLoop, LoopFreedWhileTheGateIsHeldStops) {
    IOWorkLoop* doomed = IOWorkLoop::workLoop();
    IOTimerEventSource* timer = IOTimerEventSource::timerEventSource(doomed, [](OSObject*, IOTimerEventSource*) {});
    doomed->addEventSource(timer);
    doomed->closeGate();
    timer->setTimeoutMS(0);  // the loop thread now wants the gate
    timer->release();
    doomed->release();  // must not wait for a thread that waits for us
    SUCCEED();
}

TEST_F(WorkLoop, CommandGateRunsActionsUnderTheGate) {
    auto action = [](OSObject* owner, void* arg, void*, void*, void*) -> IOReturn {
        auto* loop = static_cast<IOWorkLoop*>(static_cast<OSObject*>(arg));
        return loop->inGate() && owner ? kIOReturnSuccess : kIOReturnError;
    };
    IOCommandGate* gate = IOCommandGate::commandGate(loop, action);
    EXPECT_EQ(gate->runCommand(loop), kIOReturnNotReady);  // not on a loop yet
    loop->addEventSource(gate);
    EXPECT_EQ(gate->runCommand(loop), kIOReturnSuccess);
    EXPECT_EQ(gate->runAction(action, loop), kIOReturnSuccess);
    EXPECT_EQ(gate->runAction(nullptr), kIOReturnBadArgument);
    gate->disable();
    EXPECT_EQ(gate->runCommand(loop), kIOReturnNotPermitted);
    loop->removeEventSource(gate);
    gate->release();
}

}  // namespace
