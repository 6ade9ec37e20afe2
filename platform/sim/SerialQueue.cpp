#include "SerialQueue.h"

#include <pthread.h>

#include <stdexcept>

#include "SimClock.h"

namespace platform::sim {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
    thread_ = SimThread([this] { run(); });
}

SerialQueue::~SerialQueue() { stop(); }

// Plain posts are due at once and keep their order among themselves.
void SerialQueue::post(Task task) { postAt(0, std::move(task)); }

void SerialQueue::postAt(uint64_t dueNs, Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        tasks_.emplace(Key{dueNs, nextSeq_++}, std::move(task));
        posted_ = true;
    }
    cv_.notifyAll();
}

void SerialQueue::flush() {
    if (onQueueThread()) throw std::logic_error(name_ + ": flush on its own thread");
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return;
    uint64_t ticket = ++flushTickets_;
    tasks_.emplace(Key{SimClock::now(), nextSeq_++}, [this, ticket] {
        std::lock_guard<std::mutex> markerLock(mutex_);
        if (ticket > flushed_) flushed_ = ticket;
        cv_.notifyAll();
    });
    posted_ = true;
    cv_.notifyAll();
    // A stop drops the marker; the flush then has nothing left to wait for.
    cv_.wait(lock, [&] { return flushed_ >= ticket || stopping_; });
}

void SerialQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        tasks_.clear();
    }
    cv_.notifyAll();
    if (thread_.joinable() && !onQueueThread()) thread_.join();
}

void SerialQueue::run() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            continue;
        }
        auto first = tasks_.begin();
        uint64_t due = first->first.first;
        if (SimClock::now() < due) {
            // Wake at the due time, or earlier when a post may bring a sooner task.
            posted_ = false;
            cv_.waitUntil(lock, due, [this] { return stopping_ || posted_; });
            continue;
        }
        Task task = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace platform::sim
