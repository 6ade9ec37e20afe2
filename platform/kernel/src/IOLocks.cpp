// IOLock over a mutex of the host.
#include <IOKit/IOLocks.h>

#include <mutex>
#include <new>

struct _IOLock {
    std::mutex mutex;
};

extern "C" {

IOLock* IOLockAlloc(void) { return new (std::nothrow) _IOLock; }

void IOLockFree(IOLock* lock) { delete lock; }

void IOLockLock(IOLock* lock) { lock->mutex.lock(); }

bool IOLockTryLock(IOLock* lock) { return lock->mutex.try_lock(); }

void IOLockUnlock(IOLock* lock) { lock->mutex.unlock(); }

}  // extern "C"
