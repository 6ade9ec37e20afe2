// Kernel locks: IOLock, a mutex whose holder may block. Not recursive; a
// thread that holds it must not take it again.
#pragma once

typedef struct _IOLock IOLock;

extern "C" {

// A new lock, or null when there is no memory.
IOLock* IOLockAlloc(void);
// Frees a lock no thread holds; null is ignored.
void IOLockFree(IOLock* lock);
void IOLockLock(IOLock* lock);
// Takes the lock when no thread holds it; true when it did.
bool IOLockTryLock(IOLock* lock);
void IOLockUnlock(IOLock* lock);

}  // extern "C"
