#include <pthread.h>

#include "SimClock.h"

#include <cerrno>
#include <cstdint>

namespace {

using platform::SimClock;

uint64_t nanoseconds(const timespec& t) {
    if (t.tv_sec < 0 || t.tv_nsec < 0) return 0;
    const uint64_t seconds = static_cast<uint64_t>(t.tv_sec);
    if (seconds > (UINT64_MAX - static_cast<uint64_t>(t.tv_nsec)) / SimClock::kNsPerSecond)
        return UINT64_MAX;
    return seconds * SimClock::kNsPerSecond + static_cast<uint64_t>(t.tv_nsec);
}

// The monotonic clock's reading slice from now, for a real wait.
timespec realDeadline(std::chrono::nanoseconds slice) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + slice;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total);
    return {static_cast<time_t>(seconds.count()), static_cast<long>((total - seconds).count())};
}

}  // namespace

extern "C" {

// The machine's clock may be a manual one that stands still: the real wait
// then goes in short slices (SimClock::waitSlice), each followed by a look
// at the clock, and a wake-up inside a slice ends the call as a signal would.
int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                       const struct timespec* reltime) {
    if (!cond || !mutex || !reltime) return EINVAL;
    const uint64_t start = SimClock::now();
    const uint64_t length = nanoseconds(*reltime);
    const uint64_t deadline = length > UINT64_MAX - start ? UINT64_MAX : start + length;
    for (uint64_t now = start; now < deadline; now = SimClock::now()) {
        const timespec until = realDeadline(SimClock::waitSlice(now, deadline));
        const int r = pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &until);
        if (r != ETIMEDOUT) return r;
    }
    return ETIMEDOUT;
}

}  // extern "C"
