// Fixed-size integer names of the kernel interfaces, which user space shares.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
// The same type as uint64_t, so that UInt64* and uint64_t* mix freely as on
// the Mac. Print it with a cast to unsigned long long for "%llx".
typedef uint64_t UInt64;
typedef int8_t SInt8;
typedef int16_t SInt16;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef unsigned char Boolean;
