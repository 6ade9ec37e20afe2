// IOLock over a mutex whose waits the machine's clock sees: its holder may
// sleep, and a thread waiting for it then lets simulated time move on.
#include <IOKit/IOLocks.h>

#include "SimMutex.h"

#include <new>

struct _IOLock {
    platform::SimMutex mutex;
};

extern "C" {

IOLock* IOLockAlloc(void) { return new (std::nothrow) _IOLock; }

void IOLockFree(IOLock* lock) { delete lock; }

void IOLockLock(IOLock* lock) { lock->mutex.lock(); }

bool IOLockTryLock(IOLock* lock) { return lock->mutex.try_lock(); }

void IOLockUnlock(IOLock* lock) { lock->mutex.unlock(); }

}  // extern "C"
