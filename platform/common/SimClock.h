// The one clock of the simulated machine. Uptime, sleeps, timer event sources,
// command time-outs, device delays and the bus cycle timer all read it.
//
// It runs in one of three modes:
//  - monotonic (the default): it follows the host's monotonic clock;
//  - manual: it stands still until a test calls advance();
//  - simulated: a discrete-event clock. Time moves only when no participant
//    runs: each participant thread is waiting on the clock (a sleep, a wait
//    on a SimCondition or a SimMutex, a SimThread join). Time then jumps to the earliest
//    deadline any waiter has and wakes every waiter due at it, in one step;
//    waiters due later wait until all that the step woke (and what they
//    woke) waits again. So everything due in a stretch of time has run by
//    the time the clock leaves it, however slow the machine.
// Participants are the threads that SimThread starts, and the thread that
// called useSimulated() until it switches the clock away. A participant
// blocked on anything but the clock (a plain mutex held across a wait, a
// socket) holds simulated time still until it runs again.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace platform {

class SimCondition;
class SimThread;

class SimClock {
public:
    static constexpr uint64_t kNsPerSecond = 1000000000ull;
    // Where simulated time starts unless a test says otherwise.
    static constexpr uint64_t kSimulatedStartNs = kNsPerSecond;

    // Nanoseconds of uptime.
    static uint64_t now();

    static void sleepFor(uint64_t ns);
    static void sleepUntil(uint64_t deadlineNs);

    // Each switch wakes every waiter, to look again at the clock it now reads.
    // useSimulated makes the calling thread a participant; the other two end
    // that.
    static void useMonotonic();
    static void useManual(uint64_t startNs = 0);
    static void useSimulated(uint64_t startNs = kSimulatedStartNs);
    static bool isManual();
    static bool isSimulated();
    // Manual clock: moves it on and wakes every waiter it makes due.
    static void advance(uint64_t ns);
    // Whether some thread sleeps (sleepFor, sleepUntil) for a time ahead:
    // a test that moves a manual clock must move it on then, however far
    // that thread has fallen behind.
    static bool anyoneSleeping();

    // For a wait the clock cannot see (a plain pthread condition): the real
    // time to wait before looking again at a clock that stands at nowNs, for
    // a deadline ahead of it. Short on a manual or simulated clock; capped
    // so that a far deadline (UINT64_MAX: never) neither overflows nor turns
    // negative.
    static std::chrono::nanoseconds waitSlice(uint64_t nowNs, uint64_t deadlineNs);

    // The 1394 cycle timer at uptime ns: seconds modulo 128 in bits 31-25,
    // cycle count 0-7999 in bits 24-12, offset 0-3071 (24.576 MHz) in bits 11-0.
    static uint32_t cycleTimer(uint64_t ns);
    static uint32_t cycleTimer() { return cycleTimer(now()); }
    // Whole bus cycles (125 us) since uptime 0.
    static uint64_t cycles(uint64_t ns);

private:
    friend class SimCondition;
    friend class SimThread;

    // One wait of the calling thread, until it is woken or deadlineNs comes
    // (UINT64_MAX: never). `on` names the condition that notifyAll(on)
    // wakes it by (null: none); user, when given, is unlocked while it
    // waits and locked again before the return. Returns at once when the
    // deadline has passed. May return early.
    static void waitOnce(const void* on, uint64_t deadlineNs, std::unique_lock<std::mutex>* user);
    static void notifyAll(const void* on);

    // A SimThread's participation: counted from before it starts until it
    // has ended, so that no step of time falls between. withdrawThread
    // takes back an enlistment whose thread never started.
    static void enlistThread();
    static void beginThread();
    static void endThread();
    static void withdrawThread();
};

}  // namespace platform
