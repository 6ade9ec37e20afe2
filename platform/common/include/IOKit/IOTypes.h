// Basic types of the kernel interfaces, which user space shares.
#pragma once

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

typedef UInt32 IOOptionBits;
typedef unsigned long IOByteCount;
typedef UInt32 IOItemCount;
typedef uintptr_t IOVirtualAddress;
typedef UInt64 IOPhysicalAddress;
typedef uint64_t AbsoluteTime;  // nanoseconds of uptime in this system
typedef unsigned long vm_size_t;
typedef uintptr_t vm_address_t;

// Scale factors of time intervals, in nanoseconds.
enum {
    kNanosecondScale = 1,
    kMicrosecondScale = 1000,
    kMillisecondScale = 1000 * 1000,
    kSecondScale = 1000 * 1000 * 1000,
};
