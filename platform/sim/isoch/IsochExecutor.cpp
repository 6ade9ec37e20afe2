/*
 * A single thread runs the due cycles: loop() compares lastCycle_ with the clock and hands each
 * due cycle to runOne(), which calls the buses with mutex_ released. The other state is guarded by
 * mutex_, so callers change buses_ freely while a cycle works on its own copy in running_. Waiters
 * sleep on done_ and the thread on wake_.
 */
#include "IsochExecutor.h"

#include <algorithm>

#include <pthread.h>

#include "IsochBus.h"
#include "SimClock.h"

namespace platform::sim {

IsochExecutor& IsochExecutor::machine() {
    static IsochExecutor executor;
    return executor;
}

IsochExecutor::IsochExecutor() : thread_([this] { loop(); }) {}

IsochExecutor::~IsochExecutor() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notifyAll();
    done_.notifyAll();
    thread_.join();
}

void IsochExecutor::attach(IsochBus* bus) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An idle executor counts from the present, so a bus attached at cycle 5000 first runs in
        // 5001, not in all the cycles before.
        if (buses_.empty()) lastCycle_ = SimClock::cycles(SimClock::now());
        restartIfClockWentBack();
        buses_.push_back(bus);
    }
    wake_.notifyAll();
}

void IsochExecutor::detach(IsochBus* bus) {
    std::unique_lock<std::mutex> lock(mutex_);
    buses_.erase(std::remove(buses_.begin(), buses_.end(), bus), buses_.end());
    // The erase keeps the bus out of later cycles, so only the one in progress can still use it.
    // running_ keeps its old entries after a cycle, hence the test of inCycle_.
    done_.wait(lock, [&] {
        return !inCycle_ || std::find(running_.begin(), running_.end(), bus) == running_.end();
    });
}

void IsochExecutor::settle() {
    if (onThread()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    restartIfClockWentBack();
    uint64_t target = SimClock::cycles(SimClock::now());
    poked_ = true;
    wake_.notifyAll();
    done_.wait(lock, [&] {
        return stop_ || buses_.empty() || (!inCycle_ && lastCycle_ >= target);
    });
}

uint64_t IsochExecutor::lastCycle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastCycle_;
}

void IsochExecutor::restartIfClockWentBack() {
    uint64_t now = SimClock::cycles(SimClock::now());
    if (now < lastCycle_) lastCycle_ = now;
}

uint64_t IsochExecutor::nextWakeNs() const {
    const bool realTime = !SimClock::isManual() && !SimClock::isSimulated();
    // With lastCycle_ at 100, real time sleeps until cycle 108 starts and then runs 101 to 108 in
    // a row; the other clocks wake for 101.
    uint64_t ahead = realTime ? kBatchCycles : 1;
    return cycleStartNs(lastCycle_ + ahead);
}

void IsochExecutor::runOne(std::unique_lock<std::mutex>& lock, uint64_t cycle) {
    running_ = buses_;
    inCycle_ = true;
    lock.unlock();
    for (IsochBus* bus : running_) bus->runCycle(cycle);
    lock.lock();
    inCycle_ = false;
    lastCycle_ = cycle;
    done_.notifyAll();
}

void IsochExecutor::loop() {
    pthread_setname_np(pthread_self(), "isoch");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (buses_.empty()) {
            done_.notifyAll();
            wake_.wait(lock, [&] { return stop_ || !buses_.empty(); });
            continue;
        }
        restartIfClockWentBack();
        if (lastCycle_ < SimClock::cycles(SimClock::now())) {
            // One cycle per pass, so that a stop, a detached bus or a clock set back is noticed
            // before the next.
            runOne(lock, lastCycle_ + 1);
            continue;
        }
        // Cleared under the lock that the wait releases, so a later settle() still ends the wait.
        poked_ = false;
        done_.notifyAll();
        wake_.waitUntil(lock, nextWakeNs(), [&] { return stop_ || poked_ || buses_.empty(); });
    }
}

}  // namespace platform::sim
