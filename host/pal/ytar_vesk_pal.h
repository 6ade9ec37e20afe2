// The device-access library ytar::vesk, its public interface: counted
// objects kept alive by reachability from root references, the one global
// lock that guards them, a scoped guard for other POSIX mutexes and the
// platform helpers; the system object that finds the driver's services on a
// run-loop thread of its own; a bus per service with its driver connection,
// its cached state and the start-up settings file; a device per interface;
// and the listeners that their changes fan out to. What programs do not use
// is in detail/: the listener lists, which the listeners and notifiers below
// hold, and then, at the end, the library's own hooks, lock and constants
// and the bodies of the templates.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <algorithm>
#include <cstring>
#include <vector>

#include <IOKit/IOKitLib.h>
#include <IOKit/firewire/IOFireWireLib.h>

#include "VeskControl.h"
#include "VeskLoader.h"
#include "VeskRegisters.h"
#include "ytar_exception.h"

#include "detail/ytar_vesk_pal_listeners.h"

namespace ytar {

typedef uint32_t uint32;
typedef uint64_t uint64;

// An unsigned number from text, in hexadecimal when the text holds a "x"
// (a leading "0x" is taken), else in decimal; 0 when it does not parse.
uint64_t from_string(const std::string& text);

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
    // As _addref, unless the object is being deleted: false then. Its
    // caller holds the global lock from finding the object to this call,
    // so that the object cannot go in between.
    bool _addref_live(const base* owner);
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
    // Whether the calling thread holds the global lock.
    static bool _locked();

protected:
    base();
    ~base();

private:
    std::vector<const base*> m_owners;
    mutable bool m_visit_all;
    mutable bool m_visit_known;
    bool m_releasing;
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

// Gives back the calling thread's holds of the global lock for its scope and
// takes them again at its end, for a long wait that must not stall the
// other threads. Only where no caller relies on the lock across it.
class unguard {
public:
    unguard();
    unguard(const unguard&) = delete;
    unguard& operator=(const unguard&) = delete;
    ~unguard() noexcept(false);

private:
    unsigned int m_depth;
};

// Holds the global lock for code that has no counted object at hand.
class global_guard : public guard {
public:
    global_guard();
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
    // Takes target unless it is being deleted (false then, and the reference
    // is left empty). For a raw pointer found in a table under the global
    // lock, which the caller still holds.
    bool assign_live(T* target);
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

class system_impl;
class bus_impl;
class event_bus;

// Observer of one bus. While mounted it holds the bus through a root
// reference, so the bus lives on even after the library has dropped it. A
// listener that is destroyed leaves every list it stands in, however often it
// was attached and whether or not it is mounted.
class bus_listener : private listed<bus_listener> {
public:
    bus_listener();
    bus_listener(const bus_listener&) = delete;
    bus_listener& operator=(const bus_listener&) = delete;

    virtual void mount(reference<event_bus> bus);
    virtual void unmount();
    virtual void update_clients() {}
    virtual void update_rate_readonly() {}
    virtual void update_sync_readonly() {}
    virtual void update_master_readonly() {}
    virtual void update_io_size_readonly() {}
    virtual void update_op_mode_readonly() {}
    virtual void update_nickname_readonly() {}
    virtual void update_clock() {}
    virtual void update_clock_caps() {}
    virtual void update_sync() {}
    virtual void update_sync_names() {}
    virtual void update_sync_caps() {}
    virtual void update_devicelist() {}
    virtual void update_devices() {}
    virtual void update_master() {}
    virtual void update_op_mode() {}
    virtual ~bus_listener();

protected:
    reference<event_bus> m_event_bus;

private:
    friend class listener_list<bus_listener>;
    friend class event_bus;
};

// ---------------------------------------------------------------------------
// The system object: driver discovery on the library's run-loop thread

class system_impl : public base {
public:
    system_impl();

    // Brings the bus list in line with the registered services; true when a
    // bus was added or removed. Under the global lock.
    virtual bool fetch_buslist();
    virtual void update_buslist() {}
    // Errors on the event loop after start-up.
    virtual void exception(const ytar::exception::base&) {}
    virtual ~system_impl();
    // Starts service watching and the event loop (a library thread of its
    // own, unless the calling thread's loop is running), and the first scan;
    // raises the start-up error with the type it was raised with.
    virtual void create();
    // Makes, opens, fills and lists the bus for the service; false when one
    // is listed already. It owns the handle from the call on.
    virtual bool create_bus(uint32_t id) = 0;
    // Whether a service with this handle is registered now.
    virtual bool available(uint32_t id);
    virtual void* thread();
    virtual void callback_runloop_observer();

    static void* static_thread(void* system);
    static void static_callback_runloop_observer(CFRunLoopObserverRef observer,
                                                 CFRunLoopActivity activity, void* system);
    // Publish and terminate notifications; context names the system object.
    static void system_callback_bus_arrival_removal(void* context, io_iterator_t iterator);

protected:
    // What the library thread shares with the object. It outlives the object
    // when the object goes without waiting for the thread (on the thread
    // itself, or by a thread that holds the global lock the thread may need).
    struct loop_share;

    IONotificationPortRef m_io_notification;
    CFRunLoopRef m_io_runloop;
    CFRunLoopSourceRef m_io_runloop_source;
    pthread_t m_thread;
    bool m_has_thread;
    std::shared_ptr<loop_share> m_share;  // m_mutex, m_cond and the thread's end
    uint32_t m_state;  // 0 starting, 1 first scan done, 2 first scan failed
    ytar::exception::holder m_exception;

private:
    friend class bus_impl;
    // Waits for the library thread, or leaves it to end alone.
    void stop_thread(CFRunLoopRef loop);

    io_iterator_t m_publish_iterator;
    io_iterator_t m_terminate_iterator;
    uint64_t m_serial;  // the callbacks' name for the object, never reused
};

// The system object with its bus list, newest bus first. The list owns its
// elements, so it alone keeps no bus reachable from outside; read it under
// the global lock.
template <class T>
class system : public system_impl, public std::deque<reference<T>> {
public:
    // Makes S, starts it and hands back the root reference; on failure the
    // object goes and the error (a library exception) passes on.
    template <class S>
    static reference<S> static_create();

    system() : m_open(true) {}
    ~system() override;

    bool fetch_buslist() override;
    // Updates every bus, first to last, under the global lock.
    void update_buslist() override;
    bool create_bus(uint32_t id) override;
    // The element whose bus has this id, or an empty reference; the caller
    // holds the global lock.
    reference<T> find(uint32_t id) const;
    // Unmounts, saves and closes every bus; before the last root goes.
    virtual void close();
    virtual T* new_bus() const { return new T; }

private:
    bool m_open;
};

// ---------------------------------------------------------------------------
// A bus: one driver service, its connection, its cached state

class bus_impl : public base {
public:
    // A state record of the driver: the one fetched last and the one
    // reported last.
    struct channel {};  // nothing fills the channel lists on this platform
    struct cache {
        cache();  // every byte of config 0xFF: the first fetch changes all
        std::vector<channel> channels[2];
        uint32_t clients;
        bool rate_readonly, sync_readonly, master_readonly, io_size_readonly, op_mode_readonly,
            nickname_readonly;
        ioctl::BUS_CONFIG config;
        OP_MODE op_mode;
    };

    bus_impl();

    virtual void create(system_impl* system, uint32_t id);
    // Connects, checks the interface version and registers for the events.
    virtual void open();
    virtual uint32_t driver_version() const;
    virtual bool add(DEVICE_INFO& info) = 0;
    // Whether one of the listed device entries has this GUID.
    virtual bool available(uint64_t guid) const;
    // The listed device entries, never more than the driver's slots.
    std::vector<DEVICE_INFO> device_entries() const;
    // Waits until the driver reports ready; xptn_device_timeout after the
    // timeout. Not with the global lock held.
    virtual void ready_wait();
    virtual void ready_set();
    virtual void ready_reset();
    virtual const uint32_t& id() const;
    // The getters read the last fetched state; they hand out copies, taken
    // whole, as the run-loop thread may be rewriting it.
    virtual uint32_t clients() const;
    virtual bool rate_readonly() const;
    virtual bool sync_readonly() const;
    virtual bool master_readonly() const;
    virtual bool io_size_readonly() const;
    virtual bool op_mode_readonly() const;
    virtual bool nickname_readonly() const;
    virtual CLOCK clock() const;
    // The setters ask the driver for a change; the change arrives through a
    // later fetch. Changes asked for before that fetch build on each other.
    virtual void clock(CLOCK rate);
    virtual std::string clock_name(CLOCK rate) const;
    virtual uint32_t clock_caps() const;
    virtual SYNC sync() const;
    virtual void sync(SYNC source);
    // Empty for an index past the 13 names.
    virtual std::string sync_name(SYNC source) const;
    virtual uint32_t sync_caps() const;
    // One control call. Not-open (the service is gone) counts as success and
    // leaves out as it was; bad argument raises xptn_internal_interface, and
    // so does a reply shorter than out; any other failure xptn_driver.
    virtual void ioctl(uint32_t selector, const void* in, uint32_t in_size, void* out,
                       uint32_t out_size) const;
    virtual OP_MODE op_mode() const;
    virtual void op_mode(OP_MODE mode);
    virtual void stream_params(ioctl::BUS_STREAMING_PARAMS& params) const;
    virtual uint64_t master() const;
    virtual void master(uint64_t guid);
    // Failures inside driver-event callbacks; empty.
    virtual void exception(const ytar::exception::base&) {}
    // Reports what changed since the last report, saves the start-up file
    // when anything did; true then.
    virtual bool update();
    virtual void update_devices() {}
    virtual void update_devicelist() {}
    virtual void fetch();
    // Serves the listed devices their waiting notification words, each with
    // the bits of `also` added.
    virtual void fetch_devices(uint32_t also = 0) = 0;
    // add() for each listed device entry; true when one was added. An entry
    // whose add() fails is left out, its failure logged and passed to
    // exception(), and the others are added all the same.
    virtual bool fetch_devicelist();
    virtual void timeout(uint32_t ms);
    virtual const std::vector<channel>& channels(bool second) const;
    virtual void progress(uint32_t, uint32_t) const {}
    virtual void update_clients() {}
    virtual void update_rate_readonly() {}
    virtual void update_sync_readonly() {}
    virtual void update_master_readonly() {}
    virtual void update_io_size_readonly() {}
    virtual void update_op_mode_readonly() {}
    virtual void update_nickname_readonly() {}
    virtual ioctl::NOTIFICATION_QUADLETS device_notifications();
    virtual void update_clock() {}
    virtual void update_clock_caps() {}
    virtual void update_sync() {}
    virtual void update_sync_names() {}
    virtual void update_sync_caps() {}
    virtual void update_master() {}
    virtual void update_op_mode() {}
    virtual ~bus_impl();

    // Unregisters the events, frees the slot and closes the connection.
    void close();
    ioctl::BUS_ERROR errors() const;
    void error_clear() const;
    // Writes the start-up settings file (nothing while closed or before the
    // first fetch); xptn_resource_file when it cannot be written.
    void serialize() const;
    // serialize(), with a failure logged and passed to the hook instead: a
    // user who may not write the file still gets a working bus.
    void save_startup();

    static void bus_callback_notification_arrival_removal(void* refcon, IOReturn result, void** args,
                                                          UInt32 numArgs);
    static void bus_callback_notification_bus_reset(void* refcon, IOReturn result, void** args,
                                                    UInt32 numArgs);
    static void bus_callback_notification_config(void* refcon, IOReturn result, void** args,
                                                 UInt32 numArgs);
    static void bus_callback_notification_interface_ready(void* refcon, IOReturn result, void** args,
                                                          UInt32 numArgs);
    static void bus_callback_notification_device(void* refcon, IOReturn result, void** args,
                                                 UInt32 numArgs);

protected:
    // The notification slots of all buses: an event's refcon is the slot's
    // generation (high 16 bits) and index, so an event for a bus that has
    // closed or reopened since finds no bus.
    struct refcon_entry {
        bus_impl* bus;  // null: free
        uint16_t generation;
    };
    static constexpr uint16_t kNoSlot = 8;
    static refcon_entry s_NotificationRefCons[8];
    uint16_t m_refcon_slot;  // kNoSlot: no events

private:

    // The control call; the driver's not-open answer comes back, other
    // failures raise as ioctl says.
    IOReturn call(uint32_t selector, const void* in, uint32_t in_size, void* out,
                  uint32_t out_size) const;
    void set_ready(bool ready) const;
    // Runs an event's work on the bus its refcon names, if it is still there.
    template <class Work, class Wrap>
    static void on_event(void* refcon, Work work, Wrap wrap);
    // Copies the current config, lets edit change it and sends it when edit
    // says it changed.
    template <class Edit>
    void change_config(Edit edit);
    template <class F>
    auto read_current(F f) const;
    uint32_t listed_count(const cache& c) const;
    void left_out(const DEVICE_INFO& entry, const ytar::exception::base& e);

    std::atomic<uint32_t> m_timeout;
    std::atomic<uint32_t> m_driver_version;
    mutable std::mutex m_cache_lock;  // the records below, never held across a call
    cache m_current;
    cache m_previous;
    // What the driver was last asked for or last told: the fetched state
    // with the changes sent since.
    ioctl::BUS_CONFIG m_pending;
    OP_MODE m_pending_op_mode;
    bool m_fetched;  // a fetch has read the driver's state
    reference<system_impl> m_system;
    // Calls hold it shared for their whole round trip, open and close
    // exclusively, so that a call never reaches a closed or another
    // connection: with the bus closed it finds handle 0, an error.
    mutable std::shared_mutex m_connection_lock;
    io_connect_t m_hBus;
    uint32_t m_id;
    mutable bool m_ready;
    mutable pthread_cond_t m_ready_cond;
    mutable pthread_mutex_t m_ready_mutex;
    bool m_config_dirty;
    bool m_devicelist_dirty;

    static uint16_t s_NotificationRefConsGenerationCount;
};

// ---------------------------------------------------------------------------
// A device: one interface on a bus, its registers and its firmware loader

using ::vesk::FL_GET_APP_INFO_RETURN;
using ::vesk::FL_GET_IMAGE_DESC_RETURN;
using ::vesk::FL_OP_ENUM;

// The device's notification bits, as the driver collects them.
typedef uint32_t DEVICE_NOTIFICATION;

class event_device;

// Observer of one device. While mounted it holds the device through a root
// reference. A listener that is destroyed leaves every list it stands in.
class device_listener : private listed<device_listener> {
public:
    device_listener();
    device_listener(const device_listener&) = delete;
    device_listener& operator=(const device_listener&) = delete;

    virtual void mount(reference<event_device> device);
    virtual void unmount();
    virtual void update_nickname() {}
    virtual void update_idx() {}
    virtual void update_state() {}
    virtual void update_clock() {}
    virtual void update_rx() {}
    virtual void update_tx() {}
    virtual void update_rx_locked() {}
    virtual void update_tx_locked() {}
    virtual void update_locked() {}
    virtual void firmware_progress(unsigned int, FL_OP_ENUM) const {}
    virtual void update_user(DEVICE_NOTIFICATION) {}
    virtual ~device_listener();

protected:
    reference<event_device> m_event_device;

private:
    friend class listener_list<device_listener>;
    friend class event_device;
};

// The device object of one interface. It reads and writes the interface's
// registers itself, through the FireWire device interface, opened around
// each transaction; it keeps the driver's entry and clock record, current
// and previous, and reports their differences through its update
// operations. The bus creates, feeds and updates it (under the global lock);
// the control panel reads it through the readers, which take the same lock.
class device : public base {
public:
    // One audio channel of a stream entry.
    struct channel {
        std::string name;
        uint32_t isoch;  // the entry's isochronous channel word, as read
        uint32_t entry;  // the entry's index in its section
    };
    struct stream {
        uint32_t audio;  // audio channels
        uint32_t midi;   // MIDI ports
    };
    struct cache_entry {
        DEVICE_INFO info;
        ioctl::DEVICE_CLOCK clock;
    };
    static constexpr uint32_t kStreamEntries = 4;   // per table
    static constexpr uint32_t kTxEntriesRead = ::vesk::kKeptTxEntries;  // as the driver's slot keeps them
    static constexpr uint32_t kRxEntriesRead = ::vesk::kKeptRxEntries;
    static constexpr uint32_t kChannelsPerEntry = ::vesk::kKeptEntryChannels;
    // The ports one stream's data blocks carry in turn, and all the driver
    // streams of an entry.
    static constexpr uint32_t kMidiPortsPerEntry = 8;
    static constexpr uint32_t kNumClockNames = kNumClockSources;
    static constexpr uint32_t kMaxWriteQuadlets = 0x1000;
    // The vendor id the application-info fallback gives when the running
    // version names none.
    static constexpr uint32_t kDefaultVendorId = 0x000A11CE;
    // The most images and parameter quadlets the loader calls take.
    static constexpr uint32_t kMaxImages = 256;

    device();
    virtual ~device();
    // Opens the device found by the entry's GUID and reads its fixed data.
    virtual void create(bus_impl* bus, const DEVICE_INFO& info);
    // Takes the driver's entry and notification bits, rereading what they
    // say changed; xptn_internal for another GUID.
    virtual void fetch(const DEVICE_INFO& info, DEVICE_NOTIFICATION bits);
    // Reports what changed since the last update; true when anything did.
    // The caller holds the global lock.
    virtual bool update();
    virtual void mount() {}
    virtual void unmount() {}
    virtual reference<bus_impl> bus() const;
    virtual void fetch_rx();
    virtual void fetch_tx();
    virtual void update_clock() {}
    virtual void update_rx_locked() {}
    virtual void update_locked() {}
    virtual void update_tx_locked() {}
    virtual void update_nickname() {}
    virtual void update_idx() {}
    virtual void update_state() {}
    virtual void update_rx() {}
    virtual void update_tx() {}
    virtual void update_user(DEVICE_NOTIFICATION) {}
    // On the thread of the running loader operation.
    virtual void firmware_progress(uint32_t, FL_OP_ENUM) const {}

    // Asks the driver to rename the device and writes the name to it; the
    // first 63 characters count.
    void nickname(const std::string& name);
    static std::string type(uint32_t product_id);

    // The readers: values of the current cache entry and of the loader, each
    // copied under the global lock, as the library's thread may be
    // rewriting them. A caller that holds the lock reads several in one go.
    struct running_identity {
        uint32_t vendor;   // the GUID's fields
        uint32_t product;
        uint32_t app_version;  // the version words of the application info
        uint32_t sdk_version;
    };
    // The nickname; empty while its first four bytes hold the driver's
    // 0xFF fill before the first fetch.
    std::string cached_nickname() const;
    uint64_t guid() const;
    uint32_t product_id() const;   // the GUID's product field
    uint32_t state() const;        // a DEVICE_STATE value
    bool locked() const;           // the clock's lock bit
    uint32_t input_locks() const;  // a lock bit per input, low 16 bits
    uint32_t sample_rate() const;  // measured, in Hz
    uint32_t loader_capabilities() const;  // 0: the loader does not replace an image it holds
    running_identity running() const;

    // A text field of host-order quadlets up to its first NUL, at most bytes
    // long: the loader's fields need not end in one.
    static std::string text(const uint32_t* field, size_t bytes);
    // Quadlets at a register byte offset, in host order, under the global
    // lock; a failed transfer raises xptn_device_timeout, a device that
    // left during an operation (below) xptn_device_access.
    void ohci_read(uint32_t offset, uint32_t* data, uint32_t n) const;
    // At most kMaxWriteQuadlets (xptn_internal, nothing written, above).
    void ohci_write(uint32_t offset, const uint32_t* data, uint32_t n) const;
    // The slip bits gathered since the last call.
    uint32_t rx_slipped();

    // Runs one loader operation: parameters (null: none) to the data area,
    // the code with the execute bit, then polls until the device clears
    // it. Progress maps onto start..end (both 0: no reports). One
    // operation at a time per device, whichever threads call, so a progress
    // report must not start another on the same device; the global lock is
    // taken per transaction only, never across the wait, even when the
    // caller holds it.
    void firmware_package(FL_OP_ENUM op, uint32_t timeout_ms, const uint32_t* params, uint32_t count,
                          uint32_t end, uint32_t start) const;
    // The same, then result_bytes of the return area into result, before
    // any other operation can start.
    void firmware_package(FL_OP_ENUM op, uint32_t timeout_ms, const uint32_t* params, uint32_t count,
                          uint32_t end, uint32_t start, void* result, uint32_t result_bytes) const;
    // The descriptor of flash image index; false when anything fails.
    bool firmware_info(uint32_t index, FL_GET_IMAGE_DESC_RETURN& desc) const;
    // The descriptors of images 0, 1, ... up to the first that fails, at
    // most kMaxImages.
    std::vector<FL_GET_IMAGE_DESC_RETURN> firmware_images() const;
    void firmware_delete(const std::string& name);
    void firmware_create(const std::string& name, uint32_t length, int exec_address, int entry_point);
    // Restarts the device; returns once the code is written.
    void firmware_reset();
    void firmware_test(uint32_t mode);

    // The application info of an image file (ytar_vesk_pal_image_file.h).
    static FL_GET_APP_INFO_RETURN firmware_info(const std::string& path);
    // Sends a file to the loader in 1024-byte chunks and checks the device's
    // checksum of them (word_sum: the 32-bit sum of little-endian words, else
    // the 8-bit byte sum); returns the file's length. The name is not sent:
    // firmware_create names the image. A file larger than the device's flash
    // is refused before anything is sent, and a file that cannot be read to
    // its length fails the upload.
    uint32_t firmware_upload(const std::string& path, const std::string& name, bool word_sum);
    // The same for count bytes of memory.
    uint32_t firmware_upload(const unsigned char* bytes, uint32_t count, const std::string& name, bool word_sum);
    // Reads the whole flash into the file and returns the flash size the
    // loader reports. The file is replaced only once all of it was read; a
    // failure leaves it as it was.
    uint32_t firmware_download(const std::string& path);

    cache_entry m_cache[2];  // current, previous
    uint32_t m_sections[::vesk::SECTION_LIBRARY_READ_SIZE / 4];  // offsets in bytes, sizes in quadlets
    DEVICE_NOTIFICATION m_notifications;
    std::vector<channel> m_rx_channels, m_tx_channels;
    stream m_rx_streams[kStreamEntries], m_tx_streams[kStreamEntries];
    uint32_t m_clock_caps;
    std::vector<std::string> m_clock_names;
    uint32_t m_rx_count, m_tx_count;
    uint32_t m_rx_midi, m_tx_midi;
    FL_GET_APP_INFO_RETURN m_app_info;
    uint32_t m_fl_capabilities;

protected:
    // The transactions of one operation on the device, on the thread that
    // made it. The first may find the device again by its GUID (it came
    // back from its loader's reset); once one has reached the device, the
    // device leaving fails the operation with xptn_device_access, and so
    // does another thread finding it again meanwhile: what answers under
    // the GUID then knows nothing of the operation. One made inside another
    // on the same device is part of it.
    class operation {
    public:
        explicit operation(const device& d);
        ~operation();
        operation(const operation&) = delete;
        operation& operator=(const operation&) = delete;

    private:
        friend class device;
        // This thread's operation on d, or null.
        static operation* of(const device& d);
        // True when this transaction may not go on with the interface of
        // that generation: the operation began on another.
        bool elsewhere(uint64_t generation) const { return m_reached && m_generation != generation; }

        const device& m_device;
        operation* const m_outer;
        bool m_joined;   // part of an outer operation on the same device
        bool m_reached;  // a transaction has reached the device
        uint64_t m_generation;  // of the interface it reached
        static thread_local operation* s_current;
    };

    // create() with a device interface at hand, which the device then owns.
    void create(bus_impl* bus, const DEVICE_INFO& info, IOFireWireLibDeviceRef interface);

private:
    void fetch_section(bool rx);
    void read_clock_names();
    void read_app_info();
    template <class Move>
    void transaction(Move move) const;
    // The device interface of the GUID's service now; false when none.
    bool find_interface() const;
    void take_interface(IOFireWireLibDeviceRef interface) const;
    // Loader steps of the uploads: none may start while an operation runs;
    // the flash bounds what is sent; read(bytes, n) fills the next n bytes.
    void firmware_idle() const;
    uint64_t firmware_flash_size() const;
    uint32_t firmware_send(uint32_t length, bool word_sum, bool closing_empty_chunk,
                           const std::function<void(unsigned char*, uint32_t)>& read);

    reference<bus_impl> m_bus;
    mutable IOFireWireLibDeviceRef m_interface;  // under the global lock
    mutable uint64_t m_interface_generation;    // counts the interfaces found
    // Held across a whole loader operation: two never meet on the wire,
    // whichever of the device objects made for one interface runs them.
    std::mutex& loader_lock() const;
};

// The device the library makes: its reports fan out to its listeners.
class event_device : public device {
public:
    event_device() = default;
    ~event_device() override = default;

    void mount() override;
    void unmount() override;
    void update_clock() override;
    void update_rx_locked() override;
    void update_locked() override;
    void update_tx_locked() override;
    void update_nickname() override;
    void update_idx() override;
    void update_state() override;
    void update_rx() override;
    void update_tx() override;
    void update_user(DEVICE_NOTIFICATION bits) override;
    // Takes the global lock for the walk.
    void firmware_progress(uint32_t percent, FL_OP_ENUM op) const override;

    // Lists the listener (again, if it is listed) and mounts it at once.
    virtual void attach(device_listener* listener);
    // Unmounts the listener and takes its first entry out.
    virtual void detach(device_listener* listener);

private:
    mutable listener_list<device_listener> m_listeners;
};

// A bus with its device list, sorted by GUID, without two of one GUID.
template <class T>
class bus : public bus_impl, public std::deque<vesk::reference<T>> {
public:
    bus() : m_mounted(false) {}
    ~bus() override;

    virtual void mount();
    virtual void unmount();
    // The element of this GUID, copied, or an empty reference. No lock.
    virtual vesk::reference<T> find(uint64_t guid) const;
    // The first element whose cached nickname is name (an unfetched device's
    // counts as empty), or an empty reference. No lock.
    virtual vesk::reference<T> find(std::string name) const;
    virtual T* new_device(uint64_t) const { return new T; }

    // Creates, fetches, lists and mounts a device for a GUID not listed yet.
    bool add(DEVICE_INFO& info) override;
    // Hands each listed device its entry and notification word. A device
    // whose fetch fails keeps its word for the next pass; the others are
    // served all the same, and the first failure is raised at the end.
    void fetch_devices(uint32_t also = 0) override;
    void update_devices() override;
    // Drops the devices the driver no longer lists, then adds new ones.
    bool fetch_devicelist() override;

private:
    bool m_mounted;
    uint32_t m_kept_words[kMaxDevices] = {};  // words of devices not yet served
};

// The bus the system makes: its reports fan out to its listeners.
class event_bus : public bus<event_device> {
public:
    event_bus() = default;
    ~event_bus() override = default;

    void update_devices() override;
    void update_devicelist() override;
    void update_clients() override;
    void update_rate_readonly() override;
    void update_sync_readonly() override;
    void update_master_readonly() override;
    void update_io_size_readonly() override;
    void update_op_mode_readonly() override;
    void update_nickname_readonly() override;
    void update_clock() override;
    void update_clock_caps() override;
    void update_sync() override;
    void update_sync_names() override;
    void update_sync_caps() override;
    void update_master() override;
    void update_op_mode() override;
    void mount() override;
    void unmount() override;

    // Lists the listener (again, if it is listed) and mounts it at once.
    virtual void attach(bus_listener* listener);
    // Unmounts the listener and takes its first entry out.
    virtual void detach(bus_listener* listener);

private:
    listener_list<bus_listener> m_listeners;
};

}  // namespace vesk
}  // namespace ytar

#include "detail/ytar_vesk_pal_impl.h"
