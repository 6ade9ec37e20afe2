// A condition variable whose waits the clock sees: a timed wait ends when
// SimClock reaches its deadline, in every mode, and on simulated time a
// participant waiting here counts as idle. notifyAll marks its waiters as
// running before it returns, so simulated time cannot step between a
// notification and the waiter's next look at its predicate.
//
// As with any condition variable, the state a predicate reads is changed
// under the mutex the waiters use; notifyAll may follow outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "SimClock.h"

namespace platform {

class SimCondition {
public:
    SimCondition() = default;
    SimCondition(const SimCondition&) = delete;
    SimCondition& operator=(const SimCondition&) = delete;

    template <class Pred>
    void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
        waitUntil(lock, UINT64_MAX, pred);
    }

    // Waits until pred() holds or the clock reaches deadlineNs; returns pred().
    template <class Pred>
    bool waitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadlineNs, Pred pred) {
        while (!pred()) {
            if (SimClock::now() >= deadlineNs) return pred();
            waitOnce(lock, deadlineNs);
        }
        return true;
    }

    void notifyAll() {
        if (waiters_.load(std::memory_order_seq_cst) != 0) SimClock::notifyAll(this);
    }

private:
    void waitOnce(std::unique_lock<std::mutex>& lock, uint64_t deadlineNs) {
        // Counted while the caller's lock is held, so that a notifier that
        // changed the state under it sees the count.
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        SimClock::waitOnce(this, deadlineNs, &lock);
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
    }

    std::atomic<unsigned> waiters_{0};
};

}  // namespace platform
