// Simulated time: what the streaming tests rely on. Time steps only when no
// participant runs, to the earliest deadline; a notification counts its
// waiter as running at once; waits on the clock's conditions, joins and the
// recursive mutex let time move; threads outside never hold it.
#include "SimClock.h"
#include "SimCondition.h"
#include "SimMutex.h"
#include "SimThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::SimClock;
using platform::SimCondition;
using platform::SimMutex;
using platform::SimRecursiveMutex;
using platform::SimThread;

constexpr uint64_t kStart = 5 * SimClock::kNsPerSecond;
constexpr uint64_t kMs = 1000000;

class SimulatedTime : public ::testing::Test {
protected:
    void SetUp() override { SimClock::useSimulated(kStart); }
    void TearDown() override { SimClock::useMonotonic(); }

    // (what, when) in the order it happened.
    void note(int what) {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.emplace_back(what, SimClock::now() - kStart);
    }
    std::vector<std::pair<int, uint64_t>> journal() {
        std::lock_guard<std::mutex> lock(mutex_);
        return journal_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, uint64_t>> journal_;
};

TEST_F(SimulatedTime, SleepersWakeInDeadlineOrderEachAtItsDeadline) {
    // Started in an order of their own; the deadlines decide. Each sleeps
    // twice, so a later wake of one interleaves with the others.
    const uint64_t sleeps[] = {30, 10, 20, 5, 10};
    std::vector<SimThread> threads;
    for (uint64_t ms : sleeps) {
        threads.emplace_back([this, ms] {
            SimClock::sleepFor(ms * kMs);
            note(int(ms));
            SimClock::sleepFor(ms * kMs);
            note(int(ms));
        });
    }
    for (SimThread& t : threads) t.join();

    const auto seen = journal();
    ASSERT_EQ(seen.size(), 10u);
    std::vector<uint64_t> when;
    for (const auto& [ms, at] : seen) {
        EXPECT_EQ(at % (uint64_t(ms) * kMs), 0u) << ms << " ms sleeper woke at " << at;
        when.push_back(at);
    }
    EXPECT_TRUE(std::is_sorted(when.begin(), when.end()));
    EXPECT_EQ(when.front(), 5 * kMs);
    EXPECT_EQ(when.back(), 60 * kMs);
    EXPECT_EQ(SimClock::now(), kStart + 60 * kMs);
}

TEST_F(SimulatedTime, TimeStandsWhileAParticipantRuns) {
    std::atomic<bool> busy{true};
    uint64_t before = 0, after = 0;
    SimThread worker([&] {
        before = SimClock::now();
        // Runs on the host's clock only, as a long computation would.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = SimClock::now();
        busy = false;
    });
    // Would move time on a microsecond at a time, if anything let it.
    SimThread sleeper([&] {
        while (busy) SimClock::sleepFor(1000);
    });
    worker.join();
    sleeper.join();
    EXPECT_EQ(before, kStart);
    EXPECT_EQ(after, kStart);
    EXPECT_LE(SimClock::now(), kStart + 1000);
}

// The notifier sleeps right after it notifies: the waiter must still see
// the time it was notified at, every time.
TEST_F(SimulatedTime, ANotifiedWaiterRunsBeforeTimeMovesOn) {
    constexpr int kRounds = 2000;
    std::mutex mutex;
    SimCondition changed;
    int round = 0;
    std::vector<uint64_t> notifiedAt(kRounds), seenAt(kRounds);
    SimThread waiter([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return round > i; });
            seenAt[i] = SimClock::now();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++round;
            notifiedAt[i] = SimClock::now();
        }
        changed.notifyAll();
        SimClock::sleepFor(kMs);
    }
    waiter.join();
    EXPECT_EQ(seenAt, notifiedAt);
}

TEST_F(SimulatedTime, ATimedWaitNobodyEndsReturnsAtItsDeadline) {
    std::mutex mutex;
    SimCondition never;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(never.waitUntil(lock, kStart + 250 * kMs, [] { return false; }));
    EXPECT_EQ(SimClock::now(), kStart + 250 * kMs);
}

TEST_F(SimulatedTime, JoiningOrLockingAgainstASleeperLetsTimeMove) {
    SimRecursiveMutex held;
    SimMutex plain;
    std::atomic<bool> locked{false};
    SimThread holder([&] {
        std::lock_guard<SimRecursiveMutex> outer(held);
        std::lock_guard<SimRecursiveMutex> inner(held);  // recursive
        std::lock_guard<SimMutex> other(plain);
        locked = true;
        SimClock::sleepFor(100 * kMs);
    });
    while (!locked) std::this_thread::yield();  // the holder runs: time stands
    EXPECT_FALSE(plain.try_lock());
    {
        std::lock_guard<SimMutex> mine(plain);
        EXPECT_EQ(SimClock::now(), kStart + 100 * kMs);
    }
    {
        std::lock_guard<SimRecursiveMutex> mine(held);
        EXPECT_EQ(SimClock::now(), kStart + 100 * kMs);
    }
    SimThread sleeper([] { SimClock::sleepFor(SimClock::kNsPerSecond); });
    sleeper.join();
    holder.join();
    EXPECT_EQ(SimClock::now(), kStart + 100 * kMs + SimClock::kNsPerSecond);
}

TEST_F(SimulatedTime, ThreadsOutsideNeitherHoldTimeNorMissTheirDeadlines) {
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        while (!stop) std::this_thread::yield();
    });
    uint64_t woke = 0;
    std::thread outsider([&] {
        SimClock::sleepUntil(kStart + 10 * kMs);
        woke = SimClock::now();
    });
    SimClock::sleepFor(20 * kMs);  // moves on however the spinner runs
    // A plain join holds time: the outsider's deadline must have passed.
    outsider.join();
    stop = true;
    spinner.join();
    // Woken at its deadline; it may read the clock a step later.
    EXPECT_GE(woke, kStart + 10 * kMs);
    EXPECT_LE(woke, kStart + 20 * kMs);
    EXPECT_EQ(SimClock::now(), kStart + 20 * kMs);
}

// On a manual clock a sleeper shows, so that a test moves the clock on for
// it; a timed wait on a condition is no sleep.
TEST(ManualTime, ASleeperShowsUntilItsDeadlineComesAndAConditionWaitNever) {
    SimClock::useManual(kStart);
    std::mutex mutex;
    SimCondition condition;
    bool waiting = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        condition.waitUntil(lock, kStart + 10 * kMs, [] { return false; });
    });
    // The wait gives the mutex back only once the clock has it.
    for (bool w = false; !w; std::this_thread::yield()) {
        std::lock_guard<std::mutex> lock(mutex);
        w = waiting;
    }
    EXPECT_FALSE(SimClock::anyoneSleeping());
    std::thread sleeper([] { SimClock::sleepFor(10 * kMs); });
    while (!SimClock::anyoneSleeping()) std::this_thread::yield();
    SimClock::advance(10 * kMs);
    sleeper.join();
    waiter.join();
    EXPECT_FALSE(SimClock::anyoneSleeping());
    SimClock::useMonotonic();
}

}  // namespace
