// The library's internals and the bodies of its templates: the debugger
// hook, the global lock's implementation, the library's own constants, the
// notifiers' attach and detach, and the operations of the reference, system
// and bus templates. Included at the end of ytar_vesk_pal.h, never on its
// own.
#pragma once

// Called where the library tolerates a state that points to a misuse.
// It does nothing unless a hook is set (ytar::pal::set_debugger_hook).
void pal_Debugger();

namespace ytar {
namespace vesk {

// The process-wide recursive lock behind base::_lock and base::_unlock.
class base_lock {
public:
    base_lock();
    base_lock(const base_lock&) = delete;
    base_lock& operator=(const base_lock&) = delete;

    void _lock();
    void _unlock();
    // Whether the calling thread holds it.
    static bool held();
    // Gives back every hold of the calling thread; how many there were.
    unsigned int _unlock_all();
    void _relock(unsigned int depth);

private:
    pthread_mutex_t m_lock;
};

// The name of the driver's interface service.
constexpr char kYTAR_VESK_DRV_STR[] = "MUVVESK";

// The driver's number of device slots.
constexpr uint32_t kYTAR_VESK_DEVICES = kMaxDevices;

// A notifier's attach: lists the listener (again, if it is listed) and
// mounts it at once with a root reference to the notifier.
template <class N, class L>
void attach_listener(N* notifier, listener_list<L>& listeners, L* listener) {
    guard lock(notifier);
    listeners.append(listener);
    reference<N> r;
    r = notifier;
    listener->mount(r);
}

// A notifier's detach: unmounts the listener and takes its first entry out.
// The notifier is dropped last, after the lock: the listener's reference may
// have been the last root, and then the notifier goes here.
template <class N, class L>
void detach_listener(N* notifier, listener_list<L>& listeners, L* listener) {
    reference<N> keep;
    keep = notifier;
    guard lock(notifier);
    listener->unmount();
    listeners.remove_first(listener);
}

// A notifier's report: calls report with args on every listener, under the
// global lock, with the notifier kept alive for the walk.
template <class N, class L, class Report, class... Args>
void fan_out(const N* notifier, listener_list<L>& listeners, Report report, const Args&... args) {
    reference<N> keep;
    keep = const_cast<N*>(notifier);
    guard lock(notifier);
    listeners.for_each([&](L* l) { (l->*report)(args...); });
}

// ---------------------------------------------------------------------------
// The reference template's assignments

template <class T>
bool reference<T>::assign_live(T* target) {
    *this = nullptr;
    if (!target || !target->_addref_live(m_owner)) return false;
    m_ptr = target;
    return true;
}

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

// ---------------------------------------------------------------------------
// The system template's operations

template <class T>
template <class S>
reference<S> system<T>::static_create() {
    reference<S> root;
    root = new S;
    try {
        root->create();
    } catch (const ytar::exception::base&) {
        root = nullptr;
        throw;
    } catch (...) {
        root = nullptr;
        throw YTAR_EXCEPTION(xptn_internal);
    }
    return root;
}

template <class T>
system<T>::~system() {
    if (m_open) pal_Debugger();
    guard lock(this);
    this->clear();
}

template <class T>
bool system<T>::fetch_buslist() {
    guard lock(this);
    bool changed = false;
    for (auto it = this->begin(); it != this->end();) {
        if (available((*it)->id())) {
            ++it;
            continue;
        }
        (*it)->unmount();
        it = this->erase(it);
        changed = true;
    }
    const bool added = system_impl::fetch_buslist();
    return added || changed;
}

template <class T>
void system<T>::update_buslist() {
    guard lock(this);
    for (size_t i = 0; i < this->size(); ++i) {
        reference<T> bus((*this)[i]);
        bus->update_devices();
    }
}

template <class T>
reference<T> system<T>::find(uint32_t id) const {
    for (const reference<T>& bus : *this)
        if (bus->id() == id) return bus;
    return reference<T>();
}

template <class T>
bool system<T>::create_bus(uint32_t id) {
    guard lock(this);
    if (find(id)) {
        ::IOObjectRelease(id);
        return false;
    }
    reference<T> bus(this);
    try {
        bus = new_bus();
    } catch (...) {
        ::IOObjectRelease(id);
        throw;
    }
    if (!bus) {
        ::IOObjectRelease(id);
        return false;
    }
    bus->create(this, id);  // the bus keeps the handle from here on
    bus->open();
    bus->fetch();
    bus->fetch_devicelist();
    this->push_front(bus);
    try {
        bus->ready_set();
        bus->mount();
        bus->update();
        bus->update_devicelist();
    } catch (...) {
        // Not left listed half set up: the next scan makes it again.
        try {
            bus->unmount();
        } catch (...) {
        }
        for (auto it = this->begin(); it != this->end(); ++it)
            if (it->get() == bus.get()) {
                this->erase(it);
                break;
            }
        throw;
    }
    return true;
}

template <class T>
void system<T>::close() {
    guard lock(this);
    for (size_t i = 0; i < this->size(); ++i) {
        reference<T> bus((*this)[i]);
        bus->unmount();
        bus->save_startup();
        bus->close();
    }
    m_open = false;
}

// ---------------------------------------------------------------------------
// The bus template's device list. A bus is also a deque, whose member type
// "reference" hides the counted reference inside its members: they name it
// in full.

template <class T>
bus<T>::~bus() {
    if (m_mounted) pal_Debugger();
    guard lock(this);
    this->clear();
}

template <class T>
void bus<T>::mount() {
    guard lock(this);
    m_mounted = true;
}

template <class T>
void bus<T>::unmount() {
    guard lock(this);
    if (!m_mounted) return;
    m_mounted = false;
    for (size_t i = 0; i < this->size(); ++i) {
        vesk::reference<T> device((*this)[i]);
        device->unmount();
    }
}

template <class T>
vesk::reference<T> bus<T>::find(uint64_t guid) const {
    for (const vesk::reference<T>& device : *this)
        if (device->m_cache[0].info.guid64 == guid) return device;
    return vesk::reference<T>(this);
}

template <class T>
vesk::reference<T> bus<T>::find(std::string name) const {
    for (const vesk::reference<T>& device : *this) {
        if (device->cached_nickname() == name) return device;
    }
    return vesk::reference<T>(this);
}

template <class T>
bool bus<T>::add(DEVICE_INFO& info) {
    auto at = this->begin();
    while (at != this->end() && (*at)->m_cache[0].info.guid64 < info.guid64) ++at;
    if (at != this->end() && (*at)->m_cache[0].info.guid64 == info.guid64) return false;
    vesk::reference<T> device(this);
    device = new_device(info.guid64);
    if (!device) return false;
    device->create(this, info);
    device->fetch(info, 0xFFFFFFFFu);
    // The creation may have let the lock go for its loader reads: the place
    // is found again.
    at = this->begin();
    while (at != this->end() && (*at)->m_cache[0].info.guid64 < info.guid64) ++at;
    if (at != this->end() && (*at)->m_cache[0].info.guid64 == info.guid64) return false;
    this->insert(at, device);
    device->mount();
    return true;
}

template <class T>
bool bus<T>::fetch_devicelist() {
    guard lock(this);
    for (auto it = this->begin(); it != this->end();) {
        if (available((*it)->m_cache[0].info.guid64)) {
            ++it;
            continue;
        }
        vesk::reference<T> device(*it);
        device->unmount();
        it = this->erase(it);
    }
    return bus_impl::fetch_devicelist();
}

template <class T>
void bus<T>::fetch_devices(uint32_t also) {
    const ioctl::NOTIFICATION_QUADLETS words = device_notifications();
    guard lock(this);
    const std::vector<DEVICE_INFO> entries = device_entries();
    uint32_t named = 0;
    for (const DEVICE_INFO& entry : entries)
        if (entry.idx < kMaxDevices) named |= 1u << entry.idx;
    for (uint32_t slot = 0; slot < kMaxDevices; ++slot)
        m_kept_words[slot] = named & 1u << slot ? m_kept_words[slot] | words.words[slot] : 0;
    ytar::exception::holder first;
    bool failed = false;
    for (const DEVICE_INFO& entry : entries) {
        if (entry.idx >= kMaxDevices) {
            // A slot the driver does not have: it has no word.
            if (!failed) first.hold(YTAR_EXCEPTION(xptn_internal_interface));
            failed = true;
            continue;
        }
        uint32_t& word = m_kept_words[entry.idx];
        word |= also;
        vesk::reference<T> device = find(entry.guid64);
        if (device) {
            try {
                device->fetch(entry, word);
            } catch (...) {
                // Its word waits for the next pass; the others are served.
                if (!failed && !first.capture()) first.hold(YTAR_EXCEPTION(xptn_internal));
                failed = true;
                continue;
            }
        }
        word = 0;
    }
    if (failed) first.rethrow();
}

template <class T>
void bus<T>::update_devices() {
    guard lock(this);
    for (size_t i = 0; i < this->size(); ++i) {
        vesk::reference<T> device((*this)[i]);
        device->update();
    }
}

}  // namespace vesk
}  // namespace ytar
