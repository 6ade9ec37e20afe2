// Kernel library calls: the log, memory, and sleeping on the machine's clock.
#pragma once

#include <IOKit/IOLocks.h>
#include <IOKit/IOTypes.h>

#include <cstdarg>

extern "C" {

// Appends printf-formatted text to the kernel log (platform::KernelLog);
// every line of it, and any text after the last newline, is one log line.
void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void IOLogv(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

void* IOMalloc(vm_size_t size);
void IOFree(void* address, vm_size_t size);
// alignment is rounded up to a power of two (at least the pointer size).
// Page-aligned memory can be mapped by user programs (clientMemoryForType).
void* IOMallocAligned(vm_size_t size, vm_size_t alignment);
void IOFreeAligned(void* address, vm_size_t size);

// Sleep (IOSleep) or wait (IODelay) on the machine's clock, so that a test on
// the manual clock controls them.
void IOSleep(unsigned int milliseconds);
void IODelay(unsigned int microseconds);

}  // extern "C"
