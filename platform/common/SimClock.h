// The one clock of the simulated machine. Uptime, sleeps, timer event sources,
// command time-outs, device delays and the bus cycle timer all read it.
// It follows the monotonic clock, or a manual clock that a test advances.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class SimClock {
public:
    static constexpr uint64_t kNsPerSecond = 1000000000ull;

    // Nanoseconds of uptime.
    static uint64_t now();

    static void sleepFor(uint64_t ns);
    static void sleepUntil(uint64_t deadlineNs);

    // Waits on cv (whose mutex lock holds) until pred() is true or the clock
    // reaches deadlineNs; returns pred(). Spurious wake-ups are absorbed.
    template <class Pred>
    static bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          uint64_t deadlineNs, Pred pred);

    // Switches to a manual clock standing at startNs; time then moves only by
    // advance(). Sleepers and timed waits see every advance.
    static void useManual(uint64_t startNs = 0);
    static void useMonotonic();
    static bool isManual();
    static void advance(uint64_t ns);

    // The 1394 cycle timer at uptime ns: seconds modulo 128 in bits 31-25,
    // cycle count 0-7999 in bits 24-12, offset 0-3071 (24.576 MHz) in bits 11-0.
    static uint32_t cycleTimer(uint64_t ns);
    static uint32_t cycleTimer() { return cycleTimer(now()); }
    // Whole bus cycles (125 us) since uptime 0.
    static uint64_t cycles(uint64_t ns);

    // The real time to wait before looking again at a clock that stands at
    // nowNs, for a deadline ahead of it. Capped so that a far deadline
    // (UINT64_MAX means "never") neither overflows nor turns negative.
    static std::chrono::nanoseconds waitSlice(uint64_t nowNs, uint64_t deadlineNs);

private:
    // How long a timed wait sleeps for real between looks at a manual clock.
    static constexpr auto kManualPoll = std::chrono::microseconds(500);
    static constexpr uint64_t kMaxSliceNs = 3600ull * kNsPerSecond;
};

template <class Pred>
bool SimClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         uint64_t deadlineNs, Pred pred) {
    while (!pred()) {
        uint64_t t = now();
        if (t >= deadlineNs) return pred();
        cv.wait_for(lock, waitSlice(t, deadlineNs));
    }
    return true;
}

}  // namespace platform
