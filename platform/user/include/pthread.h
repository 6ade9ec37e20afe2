// <pthread.h> as a Mac program sees it: the system's own, and the Mac's
// addition to it, a condition wait bounded by a relative time, measured on
// the machine's one clock (a manual clock in tests moves it).
#pragma once

#include_next <pthread.h>

#include <time.h>

extern "C" {

// As pthread_cond_timedwait, but reltime is the longest wait from now. 0 when
// signalled (or woken spuriously), ETIMEDOUT once the time has passed.
int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                       const struct timespec* reltime);

}  // extern "C"
