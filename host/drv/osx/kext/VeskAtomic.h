// Words the driver shares between its work loop, the FireWire handler
// context, the isochronous thread and the audio service. Each is one word,
// and every access from a context that does not own it goes through these
// helpers, so that no context ever sees it torn or stale by more than the
// one store it races with; no locks are taken on the callback paths. All
// are sequentially consistent.
#pragma once

template <class T>
inline T AtomicLoad(const volatile T& word) {
    return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
}

template <class T, class U>
inline void AtomicStore(volatile T& word, U value) {
    __atomic_store_n(&word, static_cast<T>(value), __ATOMIC_SEQ_CST);
}

// Returns the new value.
template <class T>
inline T AtomicAdd(volatile T& word, T delta) {
    return __atomic_add_fetch(&word, delta, __ATOMIC_SEQ_CST);
}

// Returns the value it replaced.
template <class T, class U>
inline T AtomicExchange(volatile T& word, U value) {
    return __atomic_exchange_n(&word, static_cast<T>(value), __ATOMIC_SEQ_CST);
}

template <class T>
inline void AtomicOr(volatile T& word, T bits) {
    __atomic_fetch_or(&word, bits, __ATOMIC_SEQ_CST);
}

// Stores desired when the word holds expected; true when it did.
template <class T>
inline bool AtomicCompareSwap(volatile T& word, T expected, T desired) {
    return __atomic_compare_exchange_n(&word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// A pointer published once by one thread and read from every context:
// whoever sees it also sees what was set up before it was published.
template <class T>
class AtomicPointer {
public:
    AtomicPointer& operator=(T* value) {
        AtomicStore(m_Pointer, value);
        return *this;
    }
    operator T*() const { return AtomicLoad(m_Pointer); }
    T* operator->() const { return AtomicLoad(m_Pointer); }

private:
    T* volatile m_Pointer = nullptr;
};
