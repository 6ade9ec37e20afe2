// Atomic operations on plain (volatile) integers shared with other threads.
// Every arithmetic and bit operation returns the value held BEFORE it.
// They work on any 32-bit integer (UInt32 or SInt32); the 64-bit forms on
// any 64-bit one. All are sequentially consistent.
#pragma once

#include <libkern/OSTypes.h>

#include <type_traits>

namespace libkern_detail {
// Typed wrappers hand each call to a compiler __atomic builtin, with the integer type taken from
// the address argument alone. Same keeps the value parameters out of deduction, so a literal 1
// converts to the pointed-to type instead of conflicting with it. IfIntOfSize then removes the
// template when the width is wrong, so a mismatched pointer fails to compile.
template <class T>
struct Same { using type = T; };
// Resolves to int, which lets the templates below default it with "= 0"; enums, pointers and
// floating types are rejected along with other widths.
template <class T, size_t N>
using IfIntOfSize = std::enable_if_t<std::is_integral_v<T> && sizeof(T) == N, int>;
}  // namespace libkern_detail

// Stores newValue when *address holds oldValue; true when it did.
template <class T, libkern_detail::IfIntOfSize<T, 4> = 0>
inline bool OSCompareAndSwap(typename libkern_detail::Same<T>::type oldValue,
                             typename libkern_detail::Same<T>::type newValue,
                             volatile T* address) {
    // On failure the builtin writes the value it found into oldValue, a by-value copy, so the
    // caller must reread *address before retrying. The false asks for the strong form, which does
    // not fail spuriously.
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

template <class T, libkern_detail::IfIntOfSize<T, 8> = 0>
inline bool OSCompareAndSwap64(typename libkern_detail::Same<T>::type oldValue,
                               typename libkern_detail::Same<T>::type newValue,
                               volatile T* address) {
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// Compares addresses only, so a pointer that changed and came back still matches.
inline bool OSCompareAndSwapPtr(void* oldValue, void* newValue, void* volatile* address) {
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

template <class T, libkern_detail::IfIntOfSize<T, 4> = 0>
inline T OSAddAtomic(typename libkern_detail::Same<T>::type amount, volatile T* address) {
    // Overflow wraps. Adding -1 to a UInt32 holding 5 adds 0xFFFFFFFF, leaves 4 and returns 5.
    return __atomic_fetch_add(address, amount, __ATOMIC_SEQ_CST);
}

template <class T, libkern_detail::IfIntOfSize<T, 8> = 0>
inline T OSAddAtomic64(typename libkern_detail::Same<T>::type amount, volatile T* address) {
    return __atomic_fetch_add(address, amount, __ATOMIC_SEQ_CST);
}

template <class T, libkern_detail::IfIntOfSize<T, 4> = 0>
inline T OSIncrementAtomic(volatile T* address) {
    return __atomic_fetch_add(address, 1, __ATOMIC_SEQ_CST);
}

template <class T, libkern_detail::IfIntOfSize<T, 4> = 0>
inline T OSDecrementAtomic(volatile T* address) {
    // A return of 1 means this call brought the count to zero; an unsigned 0 wraps to 0xFFFFFFFF.
    return __atomic_fetch_sub(address, 1, __ATOMIC_SEQ_CST);
}

template <class T, libkern_detail::IfIntOfSize<T, 8> = 0>
inline T OSIncrementAtomic64(volatile T* address) {
    return __atomic_fetch_add(address, 1, __ATOMIC_SEQ_CST);
}

template <class T, libkern_detail::IfIntOfSize<T, 8> = 0>
inline T OSDecrementAtomic64(volatile T* address) {
    return __atomic_fetch_sub(address, 1, __ATOMIC_SEQ_CST);
}

template <class T, libkern_detail::IfIntOfSize<T, 4> = 0>
inline T OSBitOrAtomic(typename libkern_detail::Same<T>::type mask, volatile T* address) {
    return __atomic_fetch_or(address, mask, __ATOMIC_SEQ_CST);
}

template <class T, libkern_detail::IfIntOfSize<T, 4> = 0>
inline T OSBitAndAtomic(typename libkern_detail::Same<T>::type mask, volatile T* address) {
    // The mask names the bits to keep: 7 with mask ~2 leaves 5 and returns 7.
    return __atomic_fetch_and(address, mask, __ATOMIC_SEQ_CST);
}

template <class T, libkern_detail::IfIntOfSize<T, 4> = 0>
inline T OSBitXorAtomic(typename libkern_detail::Same<T>::type mask, volatile T* address) {
    return __atomic_fetch_xor(address, mask, __ATOMIC_SEQ_CST);
}

// Orders this thread's memory accesses around the call without touching a variable.
inline void OSMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
