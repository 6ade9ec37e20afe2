// The device-access library ytar::vesk: counted objects kept alive by
// reachability from root references, the one global lock that guards them,
// a scoped guard for other POSIX mutexes, and the platform helpers.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include "ytar_exception.h"

// Called where the library tolerates a state that points to a misuse.
// It does nothing unless a hook is set (ytar::pal::set_debugger_hook).
void pal_Debugger();

namespace ytar {
namespace pal {

// Reverses the byte order of count 32-bit words in place.
void swap32(void* data, unsigned int count);
// Writes count words to `to`, each the byte-reversed word of `from`.
void swap32(void* to, const void* from, unsigned int count);

// Sleeps ms milliseconds on the machine's clock.
void delay(unsigned int ms);

// Microseconds since system start.
uint64_t time64();
uint64_t time64wrap();
// Milliseconds since system start, low 32 bits: take differences unsigned.
uint32_t time();

using debugger_hook = void (*)();
debugger_hook set_debugger_hook(debugger_hook hook);  // returns the previous hook

}  // namespace pal

namespace vesk {

// Base of every counted library object. It records one owner entry per live
// reference to it (the holder, or null for a root reference); an object lives
// while some chain of owners leads from it to a root, so objects that only
// reference each other die together. All of it runs under the global lock.
class base {
public:
    base(const base&) = delete;
    base& operator=(const base&) = delete;

    void _addref(const base* owner);
    // Removes one entry of owner; true when the object has become unreachable
    // and the caller must delete it.
    bool _release(const base* owner);

    // Whether other is an owner of this object or, recursively, of one of its
    // owners. The caller holds the global lock.
    bool _is_object_known(const base* other) const;
    // Whether no chain of owners from this object reaches a root reference.
    // The caller holds the global lock.
    bool _are_all_objects_known() const;

    // The global recursive lock, whichever object they are called on.
    void _lock() const;
    void _unlock() const;

protected:
    base();
    ~base();

private:
    std::vector<const base*> m_owners;
    mutable bool m_visit_all;
    mutable bool m_visit_known;
    bool m_releasing;
};

// The process-wide recursive lock behind base::_lock and base::_unlock.
class base_lock {
public:
    base_lock();
    base_lock(const base_lock&) = delete;
    base_lock& operator=(const base_lock&) = delete;

    void _lock();
    void _unlock();

private:
    pthread_mutex_t m_lock;
};

// Holds the global lock for its scope, also while an exception unwinds it.
class guard {
public:
    // Locks when object is not null.
    explicit guard(const base* object);
    explicit guard(const base& object) : guard(&object) {}
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    // Throws xptn_resource when unlocking fails, unless an exception is
    // already unwinding the scope.
    ~guard() noexcept(false);

private:
    const base* m_object;
    int m_unwinding;
};

// Holds a POSIX mutex that it does not own for its scope.
class mutex {
public:
    explicit mutex(pthread_mutex_t* pthread_mutex);
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;
    // Throws xptn_resource when unlocking fails, unless an exception is
    // already unwinding the scope.
    ~mutex() noexcept(false);

private:
    pthread_mutex_t* m_pthread_mutex;
    int m_unwinding;
};

// A counted reference to a T derived from base. Its owner is fixed when it
// is built or copied; assignment changes the target only. It deletes the
// target when its release leaves the target unreachable.
template <class T>
class reference {
public:
    // An empty reference held by owner, or a root reference without one.
    explicit reference(const base* owner = nullptr) : m_ptr(nullptr), m_owner(owner) {}
    // A copy has the same target and the same owner.
    reference(const reference& other) : reference(other.get(), other.owner()) {}
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    reference(const reference<U>& other) : reference(other.get(), other.owner()) {}

    ~reference() {
        static_assert(std::is_base_of<base, T>::value, "counted objects derive from base");
        _release();
    }

    reference& operator=(T* target);
    reference& operator=(const reference& other) { return *this = other.get(); }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    reference& operator=(const reference<U>& other) {
        return *this = other.get();
    }

    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    T* get() const { return m_ptr; }  // null when empty
    explicit operator bool() const { return m_ptr != nullptr; }
    const base* owner() const { return m_owner; }

private:
    reference(T* target, const base* owner) : m_ptr(target), m_owner(owner) {
        if (m_ptr) m_ptr->_addref(m_owner);
    }

    void _release() {
        T* target = m_ptr;
        m_ptr = nullptr;
        drop(target);
    }

    void drop(T* target) const {
        if (target && target->_release(m_owner)) delete target;
    }

    T* m_ptr;
    const base* m_owner;
};

template <class T>
reference<T>& reference<T>::operator=(T* target) {
    // The same target keeps its one entry. A new target is held before the old
    // one goes, so an object that only the old target reached survives, and
    // m_ptr is settled before a deletion that may end this very reference.
    if (target == m_ptr) return *this;
    if (target) target->_addref(m_owner);
    T* old = m_ptr;
    m_ptr = target;
    drop(old);
    return *this;
}

}  // namespace vesk
}  // namespace ytar
