// Time in user space: absolute time, sleeps and relative condition waits all
// follow the machine's one clock, so a manual clock moves them.
#include <mach/mach_time.h>
#include <pthread.h>

#include "SimClock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

using platform::SimClock;

constexpr uint64_t kSecond = SimClock::kNsPerSecond;

class ManualClock : public ::testing::Test {
protected:
    void SetUp() override { SimClock::useManual(10 * kSecond); }
    void TearDown() override { SimClock::useMonotonic(); }
};

// One waiter of a relative wait, as a caller loops on its condition.
struct Waiter {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool signalled = false;
    bool waiting = false;  // the wait has taken its start from the clock
    int result = -1;  // of the wait that ended the loop, under mutex

    void wait(timespec relative) {
        pthread_mutex_lock(&mutex);
        waiting = true;
        int r = 0;
        while (!signalled && r != ETIMEDOUT) r = pthread_cond_timedwait_relative_np(&cond, &mutex, &relative);
        result = r;
        pthread_mutex_unlock(&mutex);
    }
    // The wait reads its start with the mutex held, so once the mutex shows
    // it waiting, the clock may move.
    void untilWaiting() {
        for (;;) {
            pthread_mutex_lock(&mutex);
            const bool w = waiting;
            pthread_mutex_unlock(&mutex);
            if (w) return;
            std::this_thread::yield();
        }
    }
    int resultNow() {
        pthread_mutex_lock(&mutex);
        int r = result;
        pthread_mutex_unlock(&mutex);
        return r;
    }
    void signal() {
        pthread_mutex_lock(&mutex);
        signalled = true;
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&mutex);
    }
};

TEST_F(ManualClock, RelativeWaitsEndWhenTheClockHasMovedTheirTimeOrOnASignal) {
    Waiter timed;
    std::thread a([&] { timed.wait({2, 0}); });
    timed.untilWaiting();
    SimClock::advance(kSecond);
    // However long the machine takes, the clock stands a second short.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(timed.resultNow(), -1);
    SimClock::advance(kSecond);
    a.join();
    EXPECT_EQ(timed.result, ETIMEDOUT);

    Waiter woken;
    std::thread b([&] { woken.wait({3600, 0}); });
    woken.signal();
    b.join();
    EXPECT_EQ(woken.result, 0);

    Waiter none;
    none.wait({0, 0});
    EXPECT_EQ(none.result, ETIMEDOUT);
}

TEST_F(ManualClock, AbsoluteTimeIsTheMachinesClockInNanoseconds) {
    mach_timebase_info_data_t base{};
    ASSERT_EQ(mach_timebase_info(&base), KERN_SUCCESS);
    EXPECT_EQ(base.numer, 1u);
    EXPECT_EQ(base.denom, 1u);
    EXPECT_EQ(mach_absolute_time(), 10 * kSecond);

    std::thread sleeper([] { mach_wait_until(12 * kSecond); });
    SimClock::advance(2 * kSecond);
    sleeper.join();
    EXPECT_EQ(mach_absolute_time(), 12 * kSecond);
}

}  // namespace
