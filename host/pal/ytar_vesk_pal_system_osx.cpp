// The system object: watches the driver's services, runs the event loop on a
// library thread of its own (or on the caller's running loop), performs the
// first scan for its creator and keeps the bus list in line with the
// services.
#include "ytar_vesk_pal.h"

#include <map>

namespace ytar {
namespace vesk {

struct system_impl::loop_share {
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    bool m_ready = false;  // both made
    bool m_ended = false;  // the thread has left its loop; under m_mutex
    ~loop_share() {
        if (!m_ready) return;
        ::pthread_cond_destroy(&m_cond);
        ::pthread_mutex_destroy(&m_mutex);
    }
};

namespace {

// The live system objects by their serial, under the global lock. The
// service callbacks find their object here, so that one that arrives while
// its object is going, or after, finds nothing.
std::map<uint64_t, system_impl*>& live_systems() {
    static auto* systems = new std::map<uint64_t, system_impl*>;
    return *systems;
}
uint64_t g_next_serial = 1;  // under the global lock

// Reads an iterator to its end, releasing what it yields; that also arms a
// notification's iterator again.
void release_all(io_iterator_t iterator) {
    while (io_object_t object = ::IOIteratorNext(iterator)) ::IOObjectRelease(object);
}

void release(io_object_t* object) {
    if (*object) ::IOObjectRelease(*object);
    *object = 0;
}

bool loop_running(CFRunLoopRef loop) {
    CFStringRef mode = ::CFRunLoopCopyCurrentMode(loop);
    if (mode) ::CFRelease(mode);
    return mode != nullptr;
}

}  // namespace

system_impl::system_impl()
    : m_io_notification(nullptr),
      m_io_runloop(nullptr),
      m_io_runloop_source(nullptr),
      m_thread(),
      m_has_thread(false),
      m_state(0),
      m_publish_iterator(0),
      m_terminate_iterator(0) {
    guard lock(this);
    m_serial = g_next_serial++;
    live_systems()[m_serial] = this;
}

system_impl::~system_impl() {
    try {
        {
            guard lock(this);
            live_systems().erase(m_serial);
        }
        CFRunLoopRef loop = nullptr;
        if (m_share) {
            mutex lock(&m_share->m_mutex);
            loop = m_io_runloop;
        } else {
            loop = m_io_runloop;
        }
        // Whether or not the loop is running: a source left in a loop would
        // perform for a port that is gone.
        if (loop && m_io_runloop_source) ::CFRunLoopRemoveSource(loop, m_io_runloop_source, kCFRunLoopDefaultMode);
        release(&m_publish_iterator);
        release(&m_terminate_iterator);
        if (m_io_notification) ::IONotificationPortDestroy(m_io_notification);
        m_io_runloop_source = nullptr;
        m_io_notification = nullptr;
        if (m_has_thread) stop_thread(loop);
    } catch (...) {
        pal_Debugger();
    }
}

// The thread touches only the share once its loop has returned. On its own
// thread (the last root went inside a callback) the object must not wait
// for itself; a thread that holds the global lock must not wait for a
// library thread that may be waiting for that lock. Both leave the thread
// to end alone: its loop ends when the current callback returns.
void system_impl::stop_thread(CFRunLoopRef loop) {
    const bool own = ::pthread_equal(::pthread_self(), m_thread);
    if (own || base::_locked()) {
        ::CFRunLoopStop(loop);
        ::pthread_detach(m_thread);
    } else {
        {
            mutex lock(&m_share->m_mutex);
            while (!m_share->m_ended) {
                ::CFRunLoopStop(loop);
                ::pthread_cond_wait(&m_share->m_cond, &m_share->m_mutex);
            }
        }
        ::pthread_join(m_thread, nullptr);
    }
    m_has_thread = false;
    m_share.reset();
}

void system_impl::create() {
    YTAR_THROW_IF(xptn_resource, !(m_io_notification = ::IONotificationPortCreate (kIOMasterPortDefault)));
    // The context is the object's serial, which the callback looks up.
    void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(m_serial));
    io_iterator_t io_iterator = 0;
    YTAR_THROW_IF(xptn_resource, ::IOServiceAddMatchingNotification( (IONotificationPortRef)m_io_notification, kIOFirstPublishNotification, ::IOServiceMatching(kYTAR_VESK_DRV_STR), system_callback_bus_arrival_removal, context, &io_iterator));
    m_publish_iterator = io_iterator;
    release_all(m_publish_iterator);  // the first scan finds them
    io_iterator = 0;
    YTAR_THROW_IF(xptn_resource, ::IOServiceAddMatchingNotification( (IONotificationPortRef)m_io_notification, kIOTerminatedNotification, ::IOServiceMatching(kYTAR_VESK_DRV_STR), system_callback_bus_arrival_removal, context, &io_iterator));
    m_terminate_iterator = io_iterator;
    release_all(m_terminate_iterator);
    YTAR_THROW_IF(xptn_resource, !(m_io_runloop_source = ::IONotificationPortGetRunLoopSource ((IONotificationPortRef)m_io_notification)));

    CFRunLoopRef current = ::CFRunLoopGetCurrent();
    if (loop_running(current)) {
        m_io_runloop = current;
        ::CFRunLoopAddSource(current, m_io_runloop_source, kCFRunLoopDefaultMode);
        return;
    }

    auto share = std::make_shared<loop_share>();
    YTAR_THROW_IF(xptn_resource, ::pthread_mutex_init (&share->m_mutex,NULL));
    if (int failed = ::pthread_cond_init (&share->m_cond,NULL)) {
        ::pthread_mutex_destroy(&share->m_mutex);
        YTAR_THROW_IF(xptn_resource, failed);
    }
    share->m_ready = true;
    m_share = share;
    {
        mutex lock(&m_share->m_mutex);
        YTAR_THROW_IF(xptn_resource, ::pthread_create (&m_thread, NULL, static_thread, this));
        m_has_thread = true;
        while (m_state == 0 && !m_share->m_ended)
            YTAR_THROW_IF(xptn_resource, ::pthread_cond_wait(&m_share->m_cond,&m_share->m_mutex));
        if (m_state == 1) return;
    }
    m_exception.rethrow();
}

void* system_impl::static_thread(void* system) { return static_cast<system_impl*>(system)->thread(); }

void system_impl::static_callback_runloop_observer(CFRunLoopObserverRef, CFRunLoopActivity, void* system) {
    static_cast<system_impl*>(system)->callback_runloop_observer();
}

// The object is alive up to the loop's first scan, as its creator waits;
// after the loop returns it may be gone, so only the share is touched.
void* system_impl::thread() {
    std::shared_ptr<loop_share> share = m_share;
    CFRunLoopRef loop = nullptr;
    CFRunLoopObserverRef observer = nullptr;
    try {
        YTAR_THROW_IF(xptn_resource, !(loop = ::CFRunLoopGetCurrent()));
        {
            mutex lock(&share->m_mutex);
            m_io_runloop = loop;
        }
        CFRunLoopObserverContext context = {0, this, NULL, NULL, NULL};
        YTAR_THROW_IF(xptn_resource, !(observer = ::CFRunLoopObserverCreate(kCFAllocatorDefault, kCFRunLoopEntry, true, 0, static_callback_runloop_observer, &context)));
        ::CFRunLoopAddObserver(loop, observer, kCFRunLoopDefaultMode);
        ::CFRunLoopAddSource(loop, m_io_runloop_source, kCFRunLoopDefaultMode);
        ::CFRunLoopRun();
    } catch (const ytar::exception::base& e) {
        exception(e);
    } catch (...) {
        exception(YTAR_EXCEPTION(xptn_internal));
    }
    if (observer) {
        ::CFRunLoopRemoveObserver(loop, observer, kCFRunLoopDefaultMode);
        ::CFRelease(observer);
    }
    ::pthread_mutex_lock(&share->m_mutex);
    share->m_ended = true;
    if (::pthread_cond_broadcast(&share->m_cond)) pal_Debugger();
    ::pthread_mutex_unlock(&share->m_mutex);
    return nullptr;
}

void system_impl::callback_runloop_observer() {
    uint32_t result = 1;
    try {
        if (fetch_buslist()) update_buslist();
    } catch (...) {
        result = 2;
        if (!m_exception.capture()) m_exception.hold(YTAR_EXCEPTION(xptn_internal));
    }
    try {
        mutex lock(&m_share->m_mutex);
        m_state = result;
        YTAR_THROW_IF(xptn_resource, ::pthread_cond_broadcast(&m_share->m_cond));
    } catch (const ytar::exception::base& e) {
        exception(e);
    }
}

void system_impl::system_callback_bus_arrival_removal(void* context, io_iterator_t iterator) {
    reference<system_impl> system;
    try {
        {
            global_guard lock;
            auto found = live_systems().find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
            if (found != live_systems().end() && !system.assign_live(found->second)) return;  // going
        }
        YTAR_THROW_IF(xptn_internal, !system);
        release_all(iterator);
        if (system->fetch_buslist()) system->update_buslist();
    } catch (const ytar::exception::base& e) {
        if (system) system->exception(e);
    } catch (...) {
        if (system) system->exception(YTAR_EXCEPTION(xptn_internal));
    }
}

bool system_impl::fetch_buslist() {
    guard lock(this);
    io_iterator_t services = 0;
    if (::IOServiceGetMatchingServices(kIOMasterPortDefault, ::IOServiceMatching(kYTAR_VESK_DRV_STR), &services) != KERN_SUCCESS)
        return false;
    bool changed = false;
    try {
        while (io_service_t service = ::IOIteratorNext(services))
            if (create_bus(service)) changed = true;
    } catch (...) {
        ::IOObjectRelease(services);
        throw;
    }
    ::IOObjectRelease(services);
    return changed;
}

bool system_impl::available(uint32_t id) {
    io_iterator_t services = 0;
    if (::IOServiceGetMatchingServices(kIOMasterPortDefault, ::IOServiceMatching(kYTAR_VESK_DRV_STR), &services) != KERN_SUCCESS)
        return false;
    bool found = false;
    while (io_service_t service = ::IOIteratorNext(services)) {
        found = found || service == id;
        ::IOObjectRelease(service);
    }
    ::IOObjectRelease(services);
    return found;
}

}  // namespace vesk
}  // namespace ytar
