// Words the driver shares between its work loop, the FireWire handler
// context and the isochronous thread. Each is one word, loaded and stored
// atomically, so that no context ever sees it torn or stale by more than the
// one store it races with; no locks are taken on the callback paths.
#pragma once

#include <atomic>

template <class T>
inline T AtomicLoad(const volatile T& word) {
    return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
}

template <class T, class U>
inline void AtomicStore(volatile T& word, U value) {
    __atomic_store_n(&word, static_cast<T>(value), __ATOMIC_SEQ_CST);
}

template <class T>
inline T AtomicAdd(volatile T& word, T delta) {
    return __atomic_add_fetch(&word, delta, __ATOMIC_SEQ_CST);
}

// A pointer published once by one thread and read from every context:
// whoever sees it also sees what was set up before it was published.
template <class T>
class AtomicPointer {
public:
    AtomicPointer& operator=(T* value) {
        m_Pointer.store(value, std::memory_order_release);
        return *this;
    }
    operator T*() const { return m_Pointer.load(std::memory_order_acquire); }
    T* operator->() const { return m_Pointer.load(std::memory_order_acquire); }

private:
    std::atomic<T*> m_Pointer{nullptr};
};
