// IOLog, memory and sleeping; the clock calls of kern/clock.h and mach_time.h.
#include <IOKit/IOLib.h>
#include <kern/clock.h>
#include <mach/mach_time.h>
#include <platform/kernel/KernelLog.h>

#include "SharedMemory.h"
#include "SimClock.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using platform::kernel::SharedMemory;

extern "C" {

void IOLogv(const char* format, va_list arguments) {
    char small[512];
    va_list again;
    // The first vsnprintf uses up the argument list, so a second pass needs a copy made
    // beforehand.
    va_copy(again, arguments);
    int length = std::vsnprintf(small, sizeof small, format, arguments);
    // A negative length is a formatting error, and nothing is logged.
    if (length < 0) {
        va_end(again);
        return;
    }
    // The length excludes the terminating null: 511 characters fit the buffer, 512 take the longer
    // path.
    if (static_cast<size_t>(length) < sizeof small) {
        platform::KernelLog::write(small);
    } else {
        // One extra byte takes the null that vsnprintf writes; pop_back then removes it from the
        // string.
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.pop_back();
        platform::KernelLog::write(text);
    }
    va_end(again);
}

void IOLog(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    IOLogv(format, arguments);
    va_end(arguments);
}

// malloc(0) may return null, so an empty request asks for one byte and null means failure only.
void* IOMalloc(vm_size_t size) { return std::malloc(size ? size : 1); }

void IOFree(void* address, vm_size_t) { std::free(address); }

void* IOMallocAligned(vm_size_t size, vm_size_t alignment) {
    // posix_memalign wants a power of two that is a multiple of the pointer size. With 8-byte
    // pointers an alignment of 24 goes 8, 16, 32.
    vm_size_t power = sizeof(void*);
    while (power < alignment) power <<= 1;
    // Page-aligned memory is what a driver hands to user programs to map.
    if (power == SharedMemory::pageSize()) return SharedMemory::allocate(size);
    void* p = nullptr;
    return posix_memalign(&p, power, size ? size : 1) == 0 ? p : nullptr;
}

void IOFreeAligned(void* address, vm_size_t) {
    // Memory may come from either allocator. An address that SharedMemory doesn't release goes to
    // free().
    if (!SharedMemory::release(address)) std::free(address);
}

void IOSleep(unsigned int milliseconds) {
    // Widened before multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
    platform::SimClock::sleepFor(static_cast<uint64_t>(milliseconds) * 1000000);
}

void IODelay(unsigned int microseconds) {
    platform::SimClock::sleepFor(static_cast<uint64_t>(microseconds) * 1000);
}

// Absolute time is counted in nanoseconds here, which is why the two conversions below just copy.
void clock_get_uptime(uint64_t* result) { *result = platform::SimClock::now(); }

void absolutetime_to_nanoseconds(uint64_t absoluteTime, uint64_t* result) {
    *result = absoluteTime;
}

void nanoseconds_to_absolutetime(uint64_t nanoseconds, uint64_t* result) {
    *result = nanoseconds;
}

void clock_interval_to_absolutetime_interval(uint32_t interval, uint32_t scaleFactor,
                                             uint64_t* result) {
    *result = static_cast<uint64_t>(interval) * scaleFactor;
}

// The scale factor is nanoseconds per unit: an interval of 5 with a factor of 1,000,000 ends 5 ms
// from now.
void clock_interval_to_deadline(uint32_t interval, uint32_t scaleFactor, uint64_t* result) {
    *result = platform::SimClock::now() + static_cast<uint64_t>(interval) * scaleFactor;
}

}  // extern "C"
