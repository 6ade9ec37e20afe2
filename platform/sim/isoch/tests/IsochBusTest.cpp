/*
 * Drives the isochronous bus and its executor cycle by cycle and checks which cycles a node
 * transmits in, when its posted callbacks run, and what stopping or removing the node cancels.
 * Most tests step a manual clock through run(), which also waits for the executor to settle, so
 * the vectors filled on the isochronous thread can then be read from the test. CountingTalker is
 * the usual probe: its transmit notes the cycle and posts callbacks, and each callback notes the
 * cycle it ran in. One test uses simulated time instead, and the last one real time.
 */
#include "IsochBus.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "IsochTestSupport.h"

namespace platform::sim {
namespace {

using test::kStartCycle;

// Sends the number of the cycle it goes out in, and queues `perCycle`
// callbacks for each packet. Callbacks learn the cycle they run in from the
// last transmit, which precedes them on the same thread.
class CountingTalker : public IsochNode {
public:
    struct Sent {
        uint64_t cycle;
        uint32_t cycleTimer;
    };
    struct Ran {
        uint64_t index;
        uint64_t cycle;
        bool onIsochThread;
    };

    CountingTalker(IsochExecutor& executor, uint32_t channel, int perCycle = 1)
        : executor_(executor), channel_(channel), perCycle_(perCycle) {}

    std::function<void(uint64_t index)> onCallback;  // runs inside the callback
    // Caps the posts over the talker's whole life, not per cycle. Once it is reached, packets
    // still go out but no callback is queued.
    uint64_t postLimit = UINT64_MAX;

    void transmit(IsochCycle& cycle) override {
        current_ = cycle.number();
        sent.push_back({cycle.number(), cycle.cycleTimer()});
        std::memcpy(payload_, &current_, sizeof current_);
        cycle.send(channel_, 1, 0, payload_, sizeof payload_);
        for (int i = 0; i < perCycle_ && posts_.size() < postLimit; ++i) {
            // Entries are never removed, so the size is both the next index, from 0, and the count
            // held against postLimit. A deque keeps its elements in place on push_back, so the
            // pointer posted below stays valid while later posts are added; a vector could move
            // them.
            posts_.push_back({this, posts_.size()});
            cycle.post({&CountingTalker::called, &posts_.back()});
        }
    }
    // Callback faults are matched by this channel: a fault for channel 9 leaves a talker on 4
    // untouched.
    int faultChannel() const override { return int(channel_); }

    std::vector<Sent> sent;
    std::vector<Ran> ran;

private:
    struct Post {
        CountingTalker* self;
        uint64_t index;
    };
    // Records the run before calling onCallback, so a callback that blocks or removes its own node
    // is already counted in `ran`.
    static void called(void* arg) {
        auto* post = static_cast<Post*>(arg);
        CountingTalker& self = *post->self;
        self.ran.push_back({post->index, self.current_, self.executor_.onThread()});
        if (self.onCallback) self.onCallback(post->index);
    }

    IsochExecutor& executor_;
    uint32_t channel_;
    int perCycle_;
    uint64_t current_ = 0;
    uint8_t payload_[8] = {};
    std::deque<Post> posts_;
};

class IsochBusTest : public test::ManualClockTest {
protected:
    void run(uint64_t n) { runCycles(executor, n); }

    IsochExecutor executor;
    // Declared after the executor it refers to, so it is built second and destroyed first.
    IsochBus bus{executor};
};

TEST_F(IsochBusTest, RunsEveryCycleOnceInOrderWhateverTheAdvances) {
    test::PacketRecorder listener;  // joins first: it still hears the talker's cycle
    CountingTalker talker(executor, 4);
    test::Joined a(bus, &listener), b(bus, &talker);

    run(1);
    run(5);
    // These three advances have no wait between them, so the executor may find several cycles due
    // at once. It still has to run each: 1 + 5 + 3 = 9.
    for (int i = 0; i < 3; ++i) SimClock::advance(kCycleNs);
    executor.settle();

    ASSERT_EQ(talker.sent.size(), 9u);
    for (size_t i = 0; i < talker.sent.size(); ++i) {
        // The clock starts half a cycle into kStartCycle, so the first start it crosses is that of
        // kStartCycle + 1.
        uint64_t cycle = kStartCycle + 1 + i;
        EXPECT_EQ(talker.sent[i].cycle, cycle);
        EXPECT_EQ(talker.sent[i].cycleTimer, SimClock::cycleTimer(cycleStartNs(cycle)));
        EXPECT_EQ(talker.sent[i].cycleTimer & 0xFFF, 0u) << "offset of a cycle's start";
        EXPECT_EQ(talker.sent[i].cycleTimer >> 25, 3u) << "seconds";
    }
    const auto& heard = listener.on(4);
    ASSERT_EQ(heard.size(), 9u);
    for (const auto& h : heard) {
        uint64_t sentIn;
        std::memcpy(&sentIn, h.payload.data(), sizeof sentIn);
        EXPECT_EQ(h.cycle, sentIn);
        EXPECT_EQ(isochChannel(h.header), 4u);
        EXPECT_EQ(isochTag(h.header), 1u);
        EXPECT_EQ(isochLength(h.header), 8u);
    }
}

// On simulated time the executor is a participant like any other: each
// cycle, with its callbacks, runs with the clock standing at the cycle's
// start, and a thread that sleeps a millisecond sees all eight of them.
TEST_F(IsochBusTest, OnSimulatedTimeEachCycleRunsAtItsOwnStart) {
    SimClock::useSimulated(test::kStartNs);
    CountingTalker talker(executor, 0);
    std::vector<uint64_t> calledAt;
    talker.onCallback = [&](uint64_t) { calledAt.push_back(SimClock::now()); };
    test::Joined joined(bus, &talker);
    // The sleep begins half a cycle in, so the cycle starts lie 0.5, 1.5 and so on up to 7.5
    // cycles ahead: eight within the millisecond.
    SimClock::sleepFor(1000000);
    ASSERT_EQ(talker.ran.size(), 8u);
    for (size_t i = 0; i < talker.ran.size(); ++i) {
        EXPECT_EQ(talker.ran[i].cycle, kStartCycle + 1 + i);
        EXPECT_EQ(calledAt[i], cycleStartNs(talker.ran[i].cycle));
    }
}

TEST_F(IsochBusTest, AClockThatMovesBackRestartsTheCycleCount) {
    CountingTalker talker(executor, 0);
    test::Joined joined(bus, &talker);
    run(3);
    SimClock::useManual(test::kStartNs);
    executor.settle();  // restarts the count before the clock moves on
    run(2);
    std::vector<uint64_t> cycles;
    for (const auto& s : talker.sent) cycles.push_back(s.cycle - kStartCycle);
    // After the clock moves back, the numbers begin again at 1. They neither go on to 4 and 5 nor
    // pause until the old time is reached again.
    EXPECT_EQ(cycles, (std::vector<uint64_t>{1, 2, 3, 1, 2}));
}

TEST_F(IsochBusTest, ASecondTalkerOnAChannelCollides) {
    test::FixedTalker first(2, {1, 2, 3, 4}), second(2, {5, 6, 7, 8});
    test::PacketRecorder listener;
    test::Joined a(bus, &first), b(bus, &second), c(bus, &listener);
    run(4);
    ASSERT_EQ(listener.on(2).size(), 4u);
    for (const auto& h : listener.on(2)) EXPECT_EQ(h.payload, (std::vector<uint8_t>{1, 2, 3, 4}));
    // The node that joined first keeps the channel, so each of the four cycles counts one
    // collision for the second talker and one carried packet for the first.
    EXPECT_EQ(bus.counters().collisions, 4u);
    EXPECT_EQ(bus.counters().packets, 4u);
}

TEST_F(IsochBusTest, CallbacksKeepTheirOrderThroughLateAndDroppedOnes) {
    struct Case {
        const char* name;
        std::optional<CallbackFault> fault;
        std::vector<std::pair<uint64_t, uint64_t>> ran;  // index, cycles after the first
        uint64_t dropped;
    };
    // The fault fields read as channel (-1 matches the talker on 4), number of callbacks hit,
    // cycles of delay, and whether to drop. A late callback holds back those behind it: with 0
    // late by 3, callbacks 1 and 2 wait too and all run in cycle 3, just ahead of 3 itself.
    // Dropped ones hold nothing back, so 2 still runs in cycle 2.
    const Case cases[] = {
        {"on time", std::nullopt, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, 0},
        {"first late by 3",
         CallbackFault{-1, 1, 3, false},
         {{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 4}, {5, 5}},
         0},
        {"two dropped", CallbackFault{4, 2, 0, true}, {{2, 2}, {3, 3}, {4, 4}, {5, 5}}, 2},
        {"fault on another channel", CallbackFault{9, 6, 0, true},
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bus per case keeps faults and counters apart. The executor is shared and its cycle
        // count runs on, so cycles are measured from `first`.
        IsochBus local(executor);
        if (c.fault) local.addCallbackFault(*c.fault);
        CountingTalker talker(executor, 4);
        talker.postLimit = 6;
        test::Joined joined(local, &talker);
        uint64_t first = executor.lastCycle() + 1;
        run(8);
        std::vector<std::pair<uint64_t, uint64_t>> ran;
        for (const auto& r : talker.ran) {
            ran.push_back({r.index, r.cycle - first});
            EXPECT_TRUE(r.onIsochThread);
        }
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(local.counters().callbacksDropped, c.dropped);
    }
}

TEST_F(IsochBusTest, AStoppedNodeStartsNothingMoreAndLosesItsQueuedCallbacks) {
    // The delay of 5 keeps callback 0 waiting past the two cycles run below, and callback 1 queues
    // up behind it.
    bus.addCallbackFault(CallbackFault{-1, 1, 5, false});
    CountingTalker talker(executor, 1);
    test::Joined joined(bus, &talker);
    run(2);
    ASSERT_TRUE(talker.ran.empty()) << "held behind the late first one";

    bus.setActive(&talker, false);
    // Ten cycles go well beyond the moment the late callback was due, so an empty `ran` shows it
    // was discarded and not just still waiting.
    run(10);
    EXPECT_EQ(talker.sent.size(), 2u);
    EXPECT_TRUE(talker.ran.empty());

    bus.setActive(&talker, true);
    run(1);
    EXPECT_EQ(talker.sent.size(), 3u);
    ASSERT_EQ(talker.ran.size(), 1u);
    // Callbacks 0 and 1 are gone for good, and the talker's index goes on at 2. The fault covered
    // one callback only, so this one runs on time.
    EXPECT_EQ(talker.ran[0].index, 2u);
}

// A gate a callback waits at until the test opens it.
class Gate {
public:
    // Both flags stay set once raised and are checked under the mutex, so neither side misses the
    // other, whichever gets there first.
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void awaitArrival() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return arrived_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool arrived_ = false, open_ = false;
};

TEST_F(IsochBusTest, StopDuringACallbackLetsItFinishButStartsNoOther) {
    // Two callbacks per cycle, so that callback 1 is already queued behind callback 0 when the
    // node is stopped.
    CountingTalker talker(executor, 1, 2);
    Gate gate;
    talker.onCallback = [&](uint64_t index) {
        if (index == 0) gate.arriveAndWait();
    };
    test::Joined joined(bus, &talker);

    // Not run(): its settle would wait for a callback that is itself waiting for the gate, and the
    // test would hang.
    SimClock::advance(kCycleNs);
    gate.awaitArrival();
    bus.setActive(&talker, false);  // returns while callback 0 still runs
    gate.open();
    run(3);

    ASSERT_EQ(talker.ran.size(), 1u);
    EXPECT_EQ(talker.ran[0].index, 0u);
    EXPECT_EQ(talker.sent.size(), 1u);
}

TEST_F(IsochBusTest, ACallbackMayRemoveItsOwnNode) {
    CountingTalker talker(executor, 1, 2);
    // The removal comes from inside callback 0, on the isochronous thread, and cancels callback 1
    // of the same cycle. Joined removes the node once more at the end of the scope, so removing an
    // absent node has to be harmless.
    talker.onCallback = [&](uint64_t) { bus.remove(&talker); };
    test::Joined joined(bus, &talker);
    run(3);
    EXPECT_EQ(talker.ran.size(), 1u);
    EXPECT_EQ(talker.sent.size(), 1u);
}

TEST(IsochExecutorMonotonic, EveryCycleRunsOnceInOrderWhenTheThreadWakesInBatches) {
    // Builds its own executor and bus, because the fixture would put the clock in manual mode.
    IsochExecutor executor;
    IsochBus bus(executor);
    CountingTalker talker(executor, 3);
    test::Joined joined(bus, &talker);
    SimClock::sleepFor(20 * 1000000);  // lets real cycles pass; nothing timed is asserted
    bus.setActive(&talker, false);
    executor.settle();  // and with it any callback still running

    ASSERT_FALSE(talker.sent.empty());
    for (size_t i = 0; i < talker.sent.size(); ++i) {
        // On real time the first cycle's number isn't known beforehand, so the sequence is checked
        // relative to it: no gap and no repeat.
        EXPECT_EQ(talker.sent[i].cycle, talker.sent[0].cycle + i);
        EXPECT_EQ(talker.sent[i].cycleTimer, SimClock::cycleTimer(cycleStartNs(talker.sent[i].cycle)));
    }
    EXPECT_EQ(talker.ran.size(), talker.sent.size());
}

}  // namespace
}  // namespace platform::sim
