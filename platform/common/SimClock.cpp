#include "SimClock.h"

#include "VeskIsoch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>

namespace platform {
namespace {

using Steady = std::chrono::steady_clock;

enum class Mode { Monotonic, Manual, Simulated };

// A thread as the clock sees it. Everything but the condition variable is
// guarded by the clock's mutex; the thread waits on cv with that mutex.
struct Waiter {
    std::condition_variable cv;
    Waiter* prev = nullptr;  // in the list of waiting threads
    Waiter* next = nullptr;
    const void* on = nullptr;
    uint64_t deadline = UINT64_MAX;
    bool waiting = false;
    bool participant = false;
    bool byMode = false;  // a participant since its useSimulated()
};

struct Clock {
    std::mutex mutex;
    std::atomic<Mode> mode{Mode::Monotonic};
    std::atomic<uint64_t> virtualNow{0};  // of the manual and simulated clocks
    Waiter* waiting = nullptr;
    // Participants not waiting on the clock; simulated time moves at 0.
    size_t running = 0;
};

const Steady::time_point gStart = Steady::now();

// Never destroyed: threads may still wait while the process exits.
Clock& clock() {
    static Clock* c = new Clock;
    return *c;
}

// Each thread's own waiter. The main thread's goes before the static objects
// whose destructors may still wait (a thread joined at exit): from then on
// it waits on one that is kept.
thread_local Waiter* tSelf = nullptr;
thread_local bool tOwnGone = false;
struct OwnWaiter {
    Waiter waiter;
    ~OwnWaiter() {
        tSelf = nullptr;
        tOwnGone = true;
    }
};
thread_local OwnWaiter tOwn;

Waiter& self() {
    if (!tSelf) tSelf = tOwnGone ? new Waiter : &tOwn.waiter;
    return *tSelf;
}

// The longest real wait between looks at the monotonic clock, so that a far
// deadline (UINT64_MAX means "never") neither overflows nor turns negative.
constexpr uint64_t kMaxSliceNs = 3600ull * SimClock::kNsPerSecond;
// How long a wait the clock cannot see sleeps for real between looks at a
// clock that does not follow the monotonic one.
constexpr auto kVirtualPoll = std::chrono::microseconds(500);

uint64_t monotonicNow() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - gStart).count());
}

void link(Clock& c, Waiter& w) {
    w.prev = nullptr;
    w.next = c.waiting;
    if (c.waiting) c.waiting->prev = &w;
    c.waiting = &w;
    w.waiting = true;
}

void unlink(Clock& c, Waiter& w) {
    if (w.prev) w.prev->next = w.next;
    else c.waiting = w.next;
    if (w.next) w.next->prev = w.prev;
    w.prev = w.next = nullptr;
    w.waiting = false;
}

void wakeLocked(Clock& c, Waiter& w) {
    unlink(c, w);
    if (w.participant) ++c.running;
    w.cv.notify_one();
}

template <class Pred>
void wakeEachLocked(Clock& c, Pred due) {
    for (Waiter* w = c.waiting; w;) {
        Waiter* next = w->next;
        if (due(*w)) wakeLocked(c, *w);
        w = next;
    }
}

void wakeDueLocked(Clock& c) {
    const uint64_t now = c.virtualNow.load(std::memory_order_relaxed);
    wakeEachLocked(c, [now](const Waiter& w) { return w.deadline <= now; });
}

// Simulated time: while no participant runs, steps to the next deadline.
// Threads that take no part do not hold it: a step that wakes only them is
// followed by the next.
void stepLocked(Clock& c) {
    if (c.mode.load(std::memory_order_relaxed) != Mode::Simulated) return;
    while (c.running == 0) {
        uint64_t next = UINT64_MAX;
        for (Waiter* w = c.waiting; w; w = w->next) next = std::min(next, w->deadline);
        if (next == UINT64_MAX) return;  // nothing is ever due: only a thread outside can act
        if (next > c.virtualNow.load(std::memory_order_relaxed))
            c.virtualNow.store(next, std::memory_order_release);
        wakeDueLocked(c);
    }
}

void switchMode(Mode mode, uint64_t startNs, bool callerTakesPart) {
    Clock& c = clock();
    std::lock_guard<std::mutex> lock(c.mutex);
    Waiter& caller = self();
    if (caller.byMode && !callerTakesPart) {
        caller.byMode = caller.participant = false;
        --c.running;
    } else if (callerTakesPart && !caller.participant) {
        caller.byMode = caller.participant = true;
        ++c.running;
    }
    c.virtualNow.store(startNs, std::memory_order_release);
    c.mode.store(mode, std::memory_order_release);
    wakeEachLocked(c, [](const Waiter&) { return true; });
}

// Waits on the monotonic clock until woken or the deadline passes.
void waitMonotonic(Clock& c, Waiter& w, std::unique_lock<std::mutex>& lock) {
    const uint64_t t = monotonicNow();
    if (t >= w.deadline) {
        wakeLocked(c, w);
        return;
    }
    w.cv.wait_for(lock, std::chrono::nanoseconds(std::min(w.deadline - t, kMaxSliceNs)));
}

}  // namespace

uint64_t SimClock::now() {
    Clock& c = clock();
    return c.mode.load(std::memory_order_acquire) == Mode::Monotonic
               ? monotonicNow()
               : c.virtualNow.load(std::memory_order_acquire);
}

void SimClock::sleepFor(uint64_t ns) {
    const uint64_t t = now();
    sleepUntil(ns > UINT64_MAX - t ? UINT64_MAX : t + ns);
}

void SimClock::sleepUntil(uint64_t deadlineNs) {
    while (now() < deadlineNs) waitOnce(nullptr, deadlineNs, nullptr);
}

void SimClock::useMonotonic() { switchMode(Mode::Monotonic, 0, false); }

void SimClock::useManual(uint64_t startNs) { switchMode(Mode::Manual, startNs, false); }

void SimClock::useSimulated(uint64_t startNs) { switchMode(Mode::Simulated, startNs, true); }

bool SimClock::isManual() { return clock().mode.load(std::memory_order_acquire) == Mode::Manual; }

bool SimClock::isSimulated() {
    return clock().mode.load(std::memory_order_acquire) == Mode::Simulated;
}

void SimClock::advance(uint64_t ns) {
    Clock& c = clock();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.virtualNow.fetch_add(ns, std::memory_order_acq_rel);
    wakeDueLocked(c);
}

bool SimClock::anyoneSleeping() {
    Clock& c = clock();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const Waiter* w = c.waiting; w; w = w->next)
        if (!w->on && w->deadline != UINT64_MAX) return true;
    return false;
}

std::chrono::nanoseconds SimClock::waitSlice(uint64_t nowNs, uint64_t deadlineNs) {
    if (clock().mode.load(std::memory_order_acquire) != Mode::Monotonic) return kVirtualPoll;
    const uint64_t left = deadlineNs > nowNs ? deadlineNs - nowNs : 0;
    return std::chrono::nanoseconds(std::min(left, kMaxSliceNs));
}

void SimClock::waitOnce(const void* on, uint64_t deadlineNs, std::unique_lock<std::mutex>* user) {
    Clock& c = clock();
    Waiter& w = self();
    std::unique_lock<std::mutex> lock(c.mutex);
    if (deadlineNs <= now()) return;
    w.on = on;
    w.deadline = deadlineNs;
    link(c, w);
    if (w.participant) --c.running;
    stepLocked(c);
    if (user) user->unlock();
    while (w.waiting) {
        if (c.mode.load(std::memory_order_relaxed) == Mode::Monotonic && w.deadline != UINT64_MAX)
            waitMonotonic(c, w, lock);
        else
            w.cv.wait(lock);
    }
    lock.unlock();
    if (user) user->lock();
}

void SimClock::notifyAll(const void* on) {
    Clock& c = clock();
    std::lock_guard<std::mutex> lock(c.mutex);
    wakeEachLocked(c, [on](const Waiter& w) { return w.on == on; });
}

void SimClock::enlistThread() {
    Clock& c = clock();
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.running;
}

void SimClock::beginThread() {
    Clock& c = clock();
    std::lock_guard<std::mutex> lock(c.mutex);
    self().participant = true;
}

void SimClock::endThread() {
    Clock& c = clock();
    std::lock_guard<std::mutex> lock(c.mutex);
    self().participant = false;
    --c.running;
    stepLocked(c);
}

void SimClock::withdrawThread() {
    Clock& c = clock();
    std::lock_guard<std::mutex> lock(c.mutex);
    --c.running;
    stepLocked(c);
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
