#include "SimThread.h"

#include "SimClock.h"
#include "SimCondition.h"

namespace platform {

// The body's end, which a joiner waits for through the clock. It outlives
// the SimThread object: a thread may free its own (a work loop freed from
// one of its actions) and detach.
struct SimThread::End {
    std::mutex mutex;
    SimCondition ended;
    bool done = false;
};

SimThread::SimThread(std::function<void()> body) : end_(std::make_shared<End>()) {
    SimClock::enlistThread();
    try {
        thread_ = std::thread([end = end_, body = std::move(body)] {
            SimClock::beginThread();
            body();
            {
                std::lock_guard<std::mutex> lock(end->mutex);
                end->done = true;
            }
            // The joiner runs before this thread stops counting.
            end->ended.notifyAll();
            SimClock::endThread();
        });
    } catch (...) {
        SimClock::withdrawThread();
        throw;
    }
}

void SimThread::join() {
    if (end_) {
        std::unique_lock<std::mutex> lock(end_->mutex);
        end_->ended.wait(lock, [this] { return end_->done; });
    }
    thread_.join();
    end_.reset();
}

void SimThread::detach() {
    thread_.detach();
    end_.reset();
}

}  // namespace platform
