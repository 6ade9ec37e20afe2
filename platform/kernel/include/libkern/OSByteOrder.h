// Byte swaps and conversions between host order and big (bus) or little
// endian order.
#pragma once

#include <libkern/OSTypes.h>

// Reverses the bytes of a value, 0x1234 becoming 0x3412, and builds on that the conversions
// between host order and a named order. The compile-time byte order decides which of them swap:
// the Big ones on a little-endian host, the Little ones otherwise, while the rest return their
// argument.
inline constexpr UInt16 OSSwapInt16(UInt16 v) { return __builtin_bswap16(v); }
inline constexpr UInt32 OSSwapInt32(UInt32 v) { return __builtin_bswap32(v); }
inline constexpr UInt64 OSSwapInt64(UInt64 v) { return __builtin_bswap64(v); }

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define OS_BYTE_ORDER_SWAP_BIG 1
#else
#define OS_BYTE_ORDER_SWAP_BIG 0
#endif

// Both directions share one body because a swap undoes itself.
#define OS_BYTE_ORDER_CONVERSION(order, bits, swapWhen)                                   \
    inline constexpr UInt##bits OSSwap##order##ToHostInt##bits(UInt##bits v) {            \
        return (swapWhen) ? OSSwapInt##bits(v) : v;                                       \
    }                                                                                     \
    inline constexpr UInt##bits OSSwapHostTo##order##Int##bits(UInt##bits v) {            \
        return (swapWhen) ? OSSwapInt##bits(v) : v;                                       \
    }

// Yields OSSwapBigToHostInt16 and OSSwapHostToBigInt16; the helper macros can be undefined
// afterwards, since each expansion already holds its condition.
OS_BYTE_ORDER_CONVERSION(Big, 16, OS_BYTE_ORDER_SWAP_BIG)
OS_BYTE_ORDER_CONVERSION(Big, 32, OS_BYTE_ORDER_SWAP_BIG)
OS_BYTE_ORDER_CONVERSION(Big, 64, OS_BYTE_ORDER_SWAP_BIG)
OS_BYTE_ORDER_CONVERSION(Little, 16, !OS_BYTE_ORDER_SWAP_BIG)
OS_BYTE_ORDER_CONVERSION(Little, 32, !OS_BYTE_ORDER_SWAP_BIG)
OS_BYTE_ORDER_CONVERSION(Little, 64, !OS_BYTE_ORDER_SWAP_BIG)

#undef OS_BYTE_ORDER_CONVERSION
#undef OS_BYTE_ORDER_SWAP_BIG
