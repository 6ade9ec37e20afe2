#include "ytar_vesk_pal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <mach/mach_time.h>

namespace {

std::atomic<ytar::pal::debugger_hook> g_debugger_hook{nullptr};

}  // namespace

void pal_Debugger() {
    if (ytar::pal::debugger_hook hook = g_debugger_hook.load()) hook();
}

namespace ytar {
namespace pal {
namespace {

uint32_t load32(const void* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

void store32(void* p, uint32_t word) { std::memcpy(p, &word, sizeof word); }

}  // namespace

void swap32(void* data, unsigned int count) { swap32(data, data, count); }

// Word by word, first to last, so that to == from works; the buffers need no
// alignment.
void swap32(void* to, const void* from, unsigned int count) {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    for (unsigned int i = 0; i < count; ++i) {
        store32(out + 4 * i, __builtin_bswap32(load32(in + 4 * i)));
    }
}

// Absolute time counts nanoseconds on the machines this runs on (a time
// base of 1/1). In 64 bits, so that no delay is cut short by wrapping.
void delay(unsigned int ms) { ::mach_wait_until(::mach_absolute_time() + uint64_t{ms} * 1000000u); }

uint64_t time64() { return ::mach_absolute_time() / 1000u; }

uint64_t time64wrap() { return time64(); }

uint32_t time() { return static_cast<uint32_t>(time64() / 1000u); }

debugger_hook set_debugger_hook(debugger_hook hook) { return g_debugger_hook.exchange(hook); }

}  // namespace pal

namespace vesk {
namespace {

// Built on first use and never destroyed, so counted objects that static
// constructors or destructors touch always find it.
base_lock& global_lock() {
    static base_lock* const lock = new base_lock;
    return *lock;
}

// Builds the lock before main: a failure there ends the program.
const bool g_lock_built = (global_lock(), true);

// How many times this thread holds the global lock.
thread_local unsigned int t_lock_depth = 0;

// Runs a guard's unlock. Its failure is raised unless an exception is already
// unwinding the guard's scope: throwing then would end the program.
template <class Unlock>
void unlock_at_scope_end(int unwinding_at_start, Unlock unlock) {
    try {
        unlock();
    } catch (const ytar::exception::base&) {
        if (std::uncaught_exceptions() == unwinding_at_start) throw;
    }
}

}  // namespace

base_lock::base_lock() {
    pthread_mutexattr_t lock_attr;
    YTAR_THROW_IF(xptn_resource, ::pthread_mutexattr_init (&lock_attr));
    YTAR_THROW_IF(xptn_resource, ::pthread_mutexattr_settype (&lock_attr,PTHREAD_MUTEX_RECURSIVE));
    YTAR_THROW_IF(xptn_resource, ::pthread_mutex_init (&m_lock,&lock_attr));
    ::pthread_mutexattr_destroy(&lock_attr);
}

void base_lock::_lock() {
    YTAR_THROW_IF(xptn_resource, ::pthread_mutex_lock(&m_lock));
    ++t_lock_depth;
}

void base_lock::_unlock() {
    YTAR_THROW_IF(xptn_resource, ::pthread_mutex_unlock(&m_lock));
    --t_lock_depth;  // only this thread reads it
}

bool base_lock::held() { return t_lock_depth > 0; }

unsigned int base_lock::_unlock_all() {
    const unsigned int depth = t_lock_depth;
    for (unsigned int i = 0; i < depth; ++i) _unlock();
    return depth;
}

void base_lock::_relock(unsigned int depth) {
    for (unsigned int i = 0; i < depth; ++i) _lock();
}

base::base() : m_visit_all(false), m_visit_known(false), m_releasing(false) {}

base::~base() = default;

void base::_lock() const { global_lock()._lock(); }

void base::_unlock() const { global_lock()._unlock(); }

bool base::_locked() { return base_lock::held(); }

void base::_addref(const base* owner) {
    guard lock(this);
    m_owners.push_back(owner);
}

bool base::_addref_live(const base* owner) {
    guard lock(this);
    if (m_releasing) return false;
    m_owners.push_back(owner);
    return true;
}

bool base::_release(const base* owner) {
    guard lock(this);
    // Being deleted: the entries no longer matter, and removing nothing keeps a
    // dying object from being decided on twice.
    if (m_releasing) return false;
    auto entry = std::find(m_owners.begin(), m_owners.end(), owner);
    if (entry != m_owners.end()) m_owners.erase(entry);
    // The walks run under the lock and call nothing else, so setting the flag
    // only once deletion is decided is the same as holding it while deciding,
    // and it marks exactly the dying objects.
    if (!_are_all_objects_known()) return false;
    m_releasing = true;
    return true;
}

bool base::_is_object_known(const base* other) const {
    // A dying object's entries may name owners that are already gone, so the
    // walk does not look past it.
    if (m_visit_known || m_releasing) return false;
    m_visit_known = true;
    bool result = false;
    for (auto it = m_owners.begin(); it != m_owners.end() && !result; ++it) {
        if (*it == other) {
            result = true;
        } else if (*it) {
            result = (*it)->_is_object_known(other);
        }
    }
    m_visit_known = false;
    return result;
}

bool base::_are_all_objects_known() const {
    // An object already on the walk closes a cycle, and a cycle keeps nothing
    // alive. A dying object was found unreachable and reaches no root since.
    if (m_visit_all || m_releasing) return true;
    m_visit_all = true;
    bool result = true;
    for (auto it = m_owners.begin(); it != m_owners.end() && result; ++it) {
        result = *it && _is_object_known(*it) && (*it)->_are_all_objects_known();
    }
    m_visit_all = false;
    return result;
}

namespace {

// A counted object for nothing but its lock.
class lock_anchor : public base {};

const base* anchor() {
    static const lock_anchor* const object = new lock_anchor;
    return object;
}

}  // namespace

global_guard::global_guard() : guard(anchor()) {}

guard::guard(const base* object) : m_object(object), m_unwinding(std::uncaught_exceptions()) {
    if (m_object) m_object->_lock();
}

guard::~guard() noexcept(false) {
    if (m_object) unlock_at_scope_end(m_unwinding, [this] { m_object->_unlock(); });
}

unguard::unguard() : m_depth(global_lock()._unlock_all()) {}

unguard::~unguard() noexcept(false) { global_lock()._relock(m_depth); }

mutex::mutex(pthread_mutex_t* pthread_mutex)
    : m_pthread_mutex(pthread_mutex), m_unwinding(std::uncaught_exceptions()) {
    YTAR_THROW_IF(xptn_resource, ::pthread_mutex_lock(m_pthread_mutex));
}

mutex::~mutex() noexcept(false) {
    unlock_at_scope_end(m_unwinding, [this] {
        YTAR_THROW_IF(xptn_resource, ::pthread_mutex_unlock(m_pthread_mutex));
    });
}

}  // namespace vesk
}  // namespace ytar
