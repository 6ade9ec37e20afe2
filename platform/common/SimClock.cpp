#include "SimClock.h"

#include "VeskIsoch.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {

using Steady = std::chrono::steady_clock;

const Steady::time_point gStart = Steady::now();
std::atomic<bool> gManual{false};
std::atomic<uint64_t> gManualNow{0};

// Sleepers on the manual clock wait here; advance() wakes them.
std::mutex gManualMutex;
std::condition_variable gManualCv;

uint64_t monotonicNow() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - gStart).count());
}

}  // namespace

uint64_t SimClock::now() {
    return gManual.load(std::memory_order_acquire) ? gManualNow.load(std::memory_order_acquire)
                                                    : monotonicNow();
}

void SimClock::sleepFor(uint64_t ns) { sleepUntil(now() + ns); }

void SimClock::sleepUntil(uint64_t deadlineNs) {
    std::unique_lock<std::mutex> lock(gManualMutex);
    for (uint64_t t = now(); t < deadlineNs; t = now()) {
        if (isManual()) {
            gManualCv.wait_for(lock, waitSlice(t, deadlineNs));
        } else {
            lock.unlock();
            std::this_thread::sleep_for(waitSlice(t, deadlineNs));
            lock.lock();
        }
    }
}

std::chrono::nanoseconds SimClock::waitSlice(uint64_t nowNs, uint64_t deadlineNs) {
    if (isManual()) return kManualPoll;
    uint64_t left = deadlineNs > nowNs ? deadlineNs - nowNs : 0;
    return std::chrono::nanoseconds(left < kMaxSliceNs ? left : kMaxSliceNs);
}

void SimClock::useManual(uint64_t startNs) {
    gManualNow.store(startNs, std::memory_order_release);
    gManual.store(true, std::memory_order_release);
    gManualCv.notify_all();
}

void SimClock::useMonotonic() {
    gManual.store(false, std::memory_order_release);
    gManualCv.notify_all();
}

bool SimClock::isManual() { return gManual.load(std::memory_order_acquire); }

void SimClock::advance(uint64_t ns) {
    {
        std::lock_guard<std::mutex> lock(gManualMutex);
        gManualNow.fetch_add(ns, std::memory_order_acq_rel);
    }
    gManualCv.notify_all();
}

uint64_t SimClock::cycles(uint64_t ns) { return ns / vesk::kNsPerCycle; }

uint32_t SimClock::cycleTimer(uint64_t ns) {
    // Ticks of 24.576 MHz: ns x 3072 / 125000, without overflow.
    const auto ticks = static_cast<unsigned __int128>(ns) * vesk::kOffsetsPerCycle / vesk::kNsPerCycle;
    return vesk::cycleTimerAt(static_cast<uint64_t>(ticks));
}

}  // namespace platform

// Both sides of the kernel boundary read absolute time (nanoseconds here)
// from this one clock.
extern "C" uint64_t mach_absolute_time() { return platform::SimClock::now(); }
