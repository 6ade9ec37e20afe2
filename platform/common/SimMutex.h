// Mutexes whose waits go through the clock (see SimCondition), for locks held
// across waits on it: a thread that waits here while the holder sleeps lets
// simulated time move on. SimMutex is not recursive: a holder that takes it
// again waits for ever, as on the lock it stands in for.
#pragma once

#include <mutex>
#include <thread>

#include "SimCondition.h"

namespace platform {

template <bool Recursive>
class BasicSimMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (takenAgain()) return;
        released_.wait(guard, [this] { return depth_ == 0; });
        take();
    }

    bool try_lock() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (takenAgain()) return true;
        if (depth_ != 0) return false;
        take();
        return true;
    }

    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (--depth_ != 0) return;
            owner_ = std::thread::id();
        }
        released_.notifyAll();
    }

private:
    bool takenAgain() {
        if (!Recursive || depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
        ++depth_;
        return true;
    }
    void take() {
        owner_ = std::this_thread::get_id();
        depth_ = 1;
    }

    std::mutex mutex_;
    SimCondition released_;
    std::thread::id owner_;
    unsigned depth_ = 0;
};

using SimMutex = BasicSimMutex<false>;
using SimRecursiveMutex = BasicSimMutex<true>;

}  // namespace platform
