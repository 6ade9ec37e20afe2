// A recursive mutex whose waits go through the clock (see SimCondition), for
// a lock held across waits on it: a thread that waits here while the holder
// sleeps lets simulated time move on.
#pragma once

#include <mutex>
#include <thread>

#include "SimCondition.h"

namespace platform {

class SimRecursiveMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        const std::thread::id self = std::this_thread::get_id();
        if (depth_ == 0 || owner_ != self) {
            released_.wait(guard, [this] { return depth_ == 0; });
            owner_ = self;
        }
        ++depth_;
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
    std::mutex mutex_;
    SimCondition released_;
    std::thread::id owner_;
    unsigned depth_ = 0;
};

}  // namespace platform
