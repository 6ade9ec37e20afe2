// A bus: the connection to one driver service's control interface, its
// events, the cached bus state with its change reports, the start-up
// settings file, and the listeners that the reports fan out to.
#include "ytar_vesk_pal.h"

#include "VeskRegisters.h"
#include "ytar_vesk_pal_replacement_file.h"

#include <mach/mach_time.h>
#include <platform/user/MachineDisk.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/types.h>
#include <utility>

namespace ytar {
namespace vesk {

namespace {

// In force until timeout() sets another limit for ready_wait().
constexpr uint32_t kDefaultTimeoutMs = 5000;
constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kNsPerSecond = 1000000000;

// The text of a fixed field up to its first NUL, or the whole field.
std::string field_text(const char* field, size_t size) { return std::string(field, ::strnlen(field, size)); }

// The device entries the driver lists, never more than the record holds.
uint32_t listed_devices(const ioctl::BUS_CONFIG& config) {
    return config.deviceCount < kMaxDevices ? config.deviceCount : kMaxDevices;
}

// Compares the names as text, not as bytes: what a field holds after its first NUL may differ
// without counting as a change.
bool names_differ(const ioctl::BUS_CONFIG& a, const ioctl::BUS_CONFIG& b) {
    for (unsigned int i = 0; i < kNumClockSources; ++i)
        if (field_text(a.names[i], kClockSourceNameSize) != field_text(b.names[i], kClockSourceNameSize))
            return true;
    return false;
}

}  // namespace

// The driver is given a slot number and a generation as its refcon, not a pointer to the bus, so
// an event that comes late can be checked against this table before a bus is touched. An entry
// whose bus is null is free. kNoSlot ends the search and also marks a bus that has no slot.
bus_impl::refcon_entry bus_impl::s_NotificationRefCons[8] = {};
// Goes up by one with each slot taken in open(), so two users of the same slot get different
// numbers. It is 16 bits wide and wraps from 65535 to 0.
uint16_t bus_impl::s_NotificationRefConsGenerationCount = 2000;

// Fills the state with all-ones values, so that the first real state read from the driver differs
// from m_previous and update() reports it.
bus_impl::cache::cache()
    : clients(0),
      rate_readonly(false),
      sync_readonly(false),
      master_readonly(false),
      io_size_readonly(false),
      op_mode_readonly(false),
      nickname_readonly(false),
      op_mode(static_cast<OP_MODE>(0xFFFFFFFFu)) {
    std::memset(&config, 0xFF, sizeof config);
}

// m_pending_op_mode is copied from m_current, so m_current has to be declared before it in the
// class. The ready flag starts true: ready_wait() blocks only after a bus reset or a
// reconfiguration has cleared it.
bus_impl::bus_impl()
    : m_refcon_slot(kNoSlot),
      m_timeout(kDefaultTimeoutMs),
      m_driver_version(0),
      m_pending_op_mode(m_current.op_mode),
      m_fetched(false),
      m_system(this),
      m_hBus(0),
      m_id(0),
      m_ready(true),
      m_config_dirty(false),
      m_devicelist_dirty(false) {
    m_pending = m_current.config;
    YTAR_THROW_IF(xptn_resource, ::pthread_mutex_init(&m_ready_mutex, NULL));
    // The destructor does not run when a constructor throws, so the mutex made above must be
    // destroyed here.
    if (int failed = ::pthread_cond_init(&m_ready_cond, NULL)) {
        ::pthread_mutex_destroy(&m_ready_mutex);
        YTAR_THROW_IF(xptn_resource, failed);
    }
}

bus_impl::~bus_impl() {
    // The order matters: serialize() writes nothing once the connection is closed, so the settings
    // are saved first, and the service object is released last. No exception may leave a
    // destructor, hence the catch below. The guard ends with this block, before the mutexes go.
    try {
        guard lock(this);
        save_startup();
        close();
        if (m_id) ::IOObjectRelease(m_id);
        m_id = 0;
    } catch (...) {
        pal_Debugger();
    }
    ::pthread_cond_destroy(&m_ready_cond);
    ::pthread_mutex_destroy(&m_ready_mutex);
}

// ---------------------------------------------------------------------------
// Connection

void bus_impl::create(system_impl* system, uint32_t id) {
    m_system = system;
    // No reference is added here: the caller's own passes to the bus, and the destructor releases
    // it.
    m_id = id;
}

// Replaces any earlier connection, checks the driver's version, then registers for events. Both
// locks are taken again inside close(), and on_event() already holds them when an arrival event
// leads here, so they must allow nesting.
void bus_impl::open() {
    global_guard table;  // the slot table's lock
    guard lock(this);
    close();
    {
        // Exclusive only while the handle is written. It has to be given back before the
        // registration below, because call() takes the same lock shared and a shared_mutex cannot
        // be taken twice by one thread.
        std::unique_lock<std::shared_mutex> connection(m_connection_lock);
        YTAR_THROW_IF(xptn_device, ::IOServiceOpen( m_id, mach_task_self(), 0, &m_hBus ));
    }
    // Set before the callbacks are registered, so that the first event already has a port to
    // arrive at.
    YTAR_THROW_IF(xptn_resource, ::IOConnectSetNotificationPort(m_hBus, 0, ::IONotificationPortGetMachPort(m_system->m_io_notification), 0));

    // Cleared first, so that a failed query leaves 0 and not the version of an earlier connection.
    m_driver_version = 0;
    uint64_t scalerValues[2] = {0, 0};
    uint32_t count = 2;
    kern_return_t kernReturn = ::IOConnectCallScalarMethod(m_hBus, kSelectorVersion, nullptr, 0, scalerValues, &count);
    // For this one call a bad argument counts as a version mismatch; call() treats the same code
    // as an interface error.
    YTAR_THROW_IF(xptn_driver_version, (kernReturn == kIOReturnBadArgument));
    YTAR_THROW_IF(xptn_driver, kernReturn);
    // Stored before the interface version is compared, so driver_version() can still tell which
    // driver was refused.
    m_driver_version = static_cast<uint32_t>(scalerValues[0]);
    YTAR_THROW_IF(xptn_driver_version, (scalerValues[1] != (uint64_t)kIoctlAPIVersion));

    uint16_t slot = 0;
    while (slot < kNoSlot && s_NotificationRefCons[slot].bus) ++slot;
    // m_refcon_slot is still kNoSlot here, so close() will not try to unregister anything.
    if (slot == kNoSlot) return;  // open, but without events
    const uint16_t generation = s_NotificationRefConsGenerationCount++;
    s_NotificationRefCons[slot] = {this, generation};
    m_refcon_slot = slot;

    ioctl::BUS_NOTIFICATION_CALLBACKS callbacks{};
    // The position in this array is the notification number the driver uses, so the order must
    // match the driver's. The first two events share one handler.
    const IOAsyncCallback events[BUS_NOTIFICATION_COUNT] = {
        bus_callback_notification_arrival_removal, bus_callback_notification_arrival_removal,
        bus_callback_notification_bus_reset,       bus_callback_notification_config,
        bus_callback_notification_interface_ready, bus_callback_notification_device};
    for (unsigned int n = 0; n < BUS_NOTIFICATION_COUNT; ++n)
        callbacks.callbacks[n] = reinterpret_cast<uintptr_t>(events[n]);
    // Generation in the upper half, slot in the lower: generation 2000 (0x07D0) in slot 3 gives
    // 0x07D00003, and on_event() splits it back into 2000 and 3.
    callbacks.refcon = uint64_t{generation} << 16 | slot;
    callbacks.pointerWidth = 32;
    try {
        call(kSelectorRegisterClient, &callbacks, sizeof callbacks, nullptr, 0);
    } catch (const ytar::exception::base&) {
        // Without registration the bus stays open and usable but gets no events, the same state as
        // when no slot was free.
        s_NotificationRefCons[slot].bus = nullptr;
        m_refcon_slot = kNoSlot;
    }
}

void bus_impl::close() {
    global_guard table;  // the slot table's lock
    guard lock(this);
    // Closing a closed bus does nothing, so open() and the destructor can call this without
    // checking.
    if (!m_hBus) return;
    if (m_refcon_slot < kNoSlot) {
        // Frees the slot for the next open(), which writes a new generation into it. If this
        // registration was 2000 and the next is 2001, a late event that still carries 2000 no
        // longer matches.
        s_NotificationRefCons[m_refcon_slot].bus = nullptr;
        m_refcon_slot = kNoSlot;
        ioctl::BUS_NOTIFICATION_CALLBACKS none{};
        // An all-zero record takes the callbacks back. Failure is ignored because the connection
        // is closed below in either case.
        try {
            call(kSelectorRegisterClient, &none, sizeof none, nullptr, 0);
        } catch (const ytar::exception::base&) {
        }
    }
    ::IOConnectSetNotificationPort(m_hBus, 0, MACH_PORT_NULL, 0);
    // Waits until the calls that hold the lock shared are done with the handle. It is taken only
    // now because the unregistering call() above needs the shared lock itself.
    std::unique_lock<std::shared_mutex> connection(m_connection_lock);
    ::IOServiceClose(m_hBus);
    m_hBus = 0;
}

uint32_t bus_impl::driver_version() const { return m_driver_version; }

const uint32_t& bus_impl::id() const { return m_id; }

// Returns only kIOReturnSuccess or kIOReturnNotOpen; other results throw. A caller that ignores
// the return value must therefore start with an output record that makes sense unfilled.
IOReturn bus_impl::call(uint32_t selector, const void* in, uint32_t in_size, void* out,
                        uint32_t out_size) const {
    const bool reconfigures = selector == kSelectorSetConfigInfo || selector == kSelectorSetOpMode;
    // Cleared before the request goes out: the driver's ready event may arrive before the call
    // returns, and clearing afterwards would wipe it out and leave ready_wait() to time out.
    if (reconfigures) set_ready(false);
    size_t size = out_size;
    kern_return_t result;
    {
        std::shared_lock<std::shared_mutex> connection(m_connection_lock);
        result = ::IOConnectCallStructMethod(m_hBus, selector, in, in_size, out, out ? &size : nullptr);
    }
    if (result == kIOReturnNotOpen) {
        // The service is gone: no reconfiguration will end in a ready event.
        if (reconfigures) set_ready(true);
        return result;
    }
    if (result == kIOReturnBadArgument) YTAR_THROW(xptn_internal_interface);
    if (result != kIOReturnSuccess) YTAR_THROW(xptn_driver);
    // A record cut short is not the record this library speaks.
    YTAR_THROW_IF(xptn_internal_interface, out && size < out_size);
    return result;
}

void bus_impl::ioctl(uint32_t selector, const void* in, uint32_t in_size, void* out,
                     uint32_t out_size) const {
    call(selector, in, in_size, out, out_size);
}

// ---------------------------------------------------------------------------
// Ready flag

void bus_impl::set_ready(bool ready) const {
    mutex lock(&m_ready_mutex);
    if (ready == m_ready) return;
    m_ready = ready;
    // Wakes every waiter, and does so under the mutex, so that none can miss it between testing
    // the flag and going to sleep.
    if (ready) YTAR_THROW_IF(xptn_resource, ::pthread_cond_broadcast(&m_ready_cond));
}

void bus_impl::ready_set() { set_ready(true); }

void bus_impl::ready_reset() { set_ready(false); }

// To one deadline, however often the wait wakes early.
void bus_impl::ready_wait() {
    const uint64_t deadline = ::mach_absolute_time() + m_timeout * kNsPerMs;
    mutex lock(&m_ready_mutex);
    while (!m_ready) {
        const uint64_t now = ::mach_absolute_time();
        // The values are unsigned, so once the deadline has passed a plain difference would wrap
        // to a huge wait. Zero makes the wait below time out at once.
        const uint64_t left = deadline > now ? deadline - now : 0;
        // Splits the remainder as timespec needs it: 1250000000 becomes 1 second and 250000000
        // nanoseconds.
        const timespec timeout = {static_cast<time_t>(left / kNsPerSecond), static_cast<long>(left % kNsPerSecond)};
        // The flag is tested once more after a timeout, because it may have been set while the
        // thread was getting the mutex back.
        YTAR_THROW_IF(xptn_device_timeout, ETIMEDOUT==::pthread_cond_timedwait_relative_np(&m_ready_cond,&m_ready_mutex,&timeout) && !m_ready);
    }
}

// A wait already running keeps the deadline it worked out at its start.
void bus_impl::timeout(uint32_t ms) { m_timeout = ms; }

// ---------------------------------------------------------------------------
// Cached state

template <class F>
auto bus_impl::read_current(F f) const {
    // f runs with the cache lock held and must not call anything that takes it again, since
    // std::mutex does not nest. The result is returned by value, so nothing points into the cache
    // after the unlock.
    std::lock_guard<std::mutex> lock(m_cache_lock);
    return f(m_current);
}

uint32_t bus_impl::clients() const { return read_current([](const cache& c) { return c.clients; }); }
bool bus_impl::rate_readonly() const { return read_current([](const cache& c) { return c.rate_readonly; }); }
bool bus_impl::sync_readonly() const { return read_current([](const cache& c) { return c.sync_readonly; }); }
bool bus_impl::master_readonly() const { return read_current([](const cache& c) { return c.master_readonly; }); }
bool bus_impl::io_size_readonly() const { return read_current([](const cache& c) { return c.io_size_readonly; }); }
bool bus_impl::op_mode_readonly() const { return read_current([](const cache& c) { return c.op_mode_readonly; }); }
bool bus_impl::nickname_readonly() const {
    return read_current([](const cache& c) { return c.nickname_readonly; });
}
CLOCK bus_impl::clock() const { return read_current([](const cache& c) { return CLOCK(c.config.rateIndex); }); }
uint32_t bus_impl::clock_caps() const { return read_current([](const cache& c) { return c.config.rateCaps; }); }
SYNC bus_impl::sync() const { return read_current([](const cache& c) { return SYNC(c.config.clockSource); }); }
uint32_t bus_impl::sync_caps() const { return read_current([](const cache& c) { return c.config.sourceCaps; }); }
uint64_t bus_impl::master() const { return read_current([](const cache& c) { return c.config.master; }); }
OP_MODE bus_impl::op_mode() const { return read_current([](const cache& c) { return c.op_mode; }); }

// Nothing fills or changes the lists on this platform.
const std::vector<bus_impl::channel>& bus_impl::channels(bool second) const { return m_current.channels[second ? 1 : 0]; }

std::string bus_impl::sync_name(SYNC source) const {
    if (source >= kNumClockSources) return std::string();
    return read_current([&](const cache& c) { return field_text(c.config.names[source], kClockSourceNameSize); });
}

std::string bus_impl::clock_name(CLOCK rate) const {
    static const char* const names[] = {"32kHz",  "44.1kHz",          "48kHz",
                                        "88.2kHz", "96kHz",           "176.4kHz",
                                        "192kHz", "Any Lo(32-48kHz)", "Any Mid(88.1-96kHz)",
                                        "Any Hi(176-192kHz)"};
    // The CLOCK value is the index: 2 gives "48kHz" and 9 the last entry. From 10 up, including
    // the all-ones value before the first fetch, the answer is "Invalid (None)".
    return rate < sizeof names / sizeof names[0] ? names[rate] : "Invalid (None)";
}

// Before the first fetch the all-0xFF record lists no devices; an entry
// past the real ones, in a count that lies, holds the empty GUID.
uint32_t bus_impl::listed_count(const cache& c) const { return m_fetched ? listed_devices(c.config) : 0; }

bool bus_impl::available(uint64_t guid) const {
    // listed_count() reads m_fetched, which fetch() writes under the cache lock, so it is called
    // inside the lambda where that lock is held.
    return read_current([&](const cache& c) {
        for (uint32_t i = 0; i < listed_count(c); ++i)
            if (c.config.devices[i].guid64 == guid) return true;
        return false;
    });
}

std::vector<DEVICE_INFO> bus_impl::device_entries() const {
    return read_current([this](const cache& c) {
        // Copies are handed out, so fetch_devicelist() can work through them without holding the
        // cache lock.
        std::vector<DEVICE_INFO> entries;
        for (uint32_t i = 0; i < listed_count(c); ++i)
            if (c.config.devices[i].guid64 != kNoDeviceGuid) entries.push_back(c.config.devices[i]);
        return entries;
    });
}

// Sends a whole configuration record with one field edited. It starts from m_pending, not
// m_current, so that requests add up before the driver confirms them: clock(2) followed by sync(1)
// sends a second record that still has rate 2. m_current changes only in fetch(). If call()
// throws, m_pending keeps its old value and the same request can be made again.
template <class Edit>
void bus_impl::change_config(Edit edit) {
    ioctl::BUS_CONFIG block;
    {
        std::lock_guard<std::mutex> lock(m_cache_lock);
        block = m_pending;
    }
    // An unchanged record is not sent, which also leaves the ready flag alone, as call() would
    // clear it.
    if (!edit(block)) return;
    call(kSelectorSetConfigInfo, &block, sizeof block, nullptr, 0);
    std::lock_guard<std::mutex> lock(m_cache_lock);
    m_pending = block;
}

void bus_impl::clock(CLOCK rate) {
    // std::exchange stores the new rate and returns the old one, so the lambda both edits the
    // block and tells whether that was a change: 1 to 2 is sent, 2 to 2 is not. sync() and
    // master() work the same way.
    change_config([&](ioctl::BUS_CONFIG& b) { return std::exchange(b.rateIndex, rate) != rate; });
}

void bus_impl::sync(SYNC source) {
    change_config([&](ioctl::BUS_CONFIG& b) { return std::exchange(b.clockSource, source) != source; });
}

void bus_impl::master(uint64_t guid) {
    change_config([&](ioctl::BUS_CONFIG& b) { return std::exchange(b.master, guid) != guid; });
}

void bus_impl::op_mode(OP_MODE mode) {
    {
        std::lock_guard<std::mutex> lock(m_cache_lock);
        // The mode has a selector of its own and is not part of the configuration record, so it
        // has its own pending value.
        if (m_pending_op_mode == mode) return;
    }
    uint32_t word = mode;
    call(kSelectorSetOpMode, &word, sizeof word, nullptr, 0);
    std::lock_guard<std::mutex> lock(m_cache_lock);
    m_pending_op_mode = mode;
}

void bus_impl::fetch() {
    guard lock(this);
    // Starts from the cached record because call() returns without throwing when the service is
    // not open; what is stored below is then the old state again.
    ioctl::BUS_CONFIG config = read_current([](const cache& c) { return c.config; });
    const bool fetched = call(kSelectorGetConfigInfo, nullptr, 0, &config, sizeof config) == kIOReturnSuccess;
    {
        std::lock_guard<std::mutex> cache(m_cache_lock);
        m_current.config = config;
        // What the driver reports replaces the requests made so far; later edits build on it.
        m_pending = config;
        m_fetched = m_fetched || fetched;
    }
    // Read in a second step: if this call throws, the new configuration is already stored and the
    // mode keeps its old value.
    uint32_t mode = read_current([](const cache& c) { return c.op_mode; });
    call(kSelectorGetOpMode, nullptr, 0, &mode, sizeof mode);
    std::lock_guard<std::mutex> cache(m_cache_lock);
    m_current.op_mode = static_cast<OP_MODE>(mode);
    m_pending_op_mode = m_current.op_mode;
}

bool bus_impl::update() {
    guard lock(this);
    // The reports work on copies, because a listener may call the getters, which take the cache
    // lock.
    cache now, before;
    {
        std::lock_guard<std::mutex> cache(m_cache_lock);
        now = m_current;
        before = m_previous;
    }
    bool changed = false;
    auto report = [&](bool differs, void (bus_impl::*op)()) {
        if (!differs) return;
        (this->*op)();
        changed = true;
    };
    report(now.config.clockSource != before.config.clockSource, &bus_impl::update_sync);
    report(names_differ(now.config, before.config), &bus_impl::update_sync_names);
    report(now.config.sourceCaps != before.config.sourceCaps, &bus_impl::update_sync_caps);
    report(now.config.rateIndex != before.config.rateIndex, &bus_impl::update_clock);
    report(now.config.rateCaps != before.config.rateCaps, &bus_impl::update_clock_caps);
    report(now.config.master != before.config.master, &bus_impl::update_master);
    report(now.op_mode != before.op_mode, &bus_impl::update_op_mode);
    report(now.clients != before.clients, &bus_impl::update_clients);
    report(now.rate_readonly != before.rate_readonly, &bus_impl::update_rate_readonly);
    report(now.sync_readonly != before.sync_readonly, &bus_impl::update_sync_readonly);
    report(now.master_readonly != before.master_readonly, &bus_impl::update_master_readonly);
    report(now.io_size_readonly != before.io_size_readonly, &bus_impl::update_io_size_readonly);
    report(now.op_mode_readonly != before.op_mode_readonly, &bus_impl::update_op_mode_readonly);
    report(now.nickname_readonly != before.nickname_readonly, &bus_impl::update_nickname_readonly);
    if (changed) save_startup();
    std::lock_guard<std::mutex> cache(m_cache_lock);
    // The copy becomes the baseline, not m_current, so a change that came in during the reports is
    // still seen next time. If a report throws, this line is not reached and the same differences
    // are reported again.
    m_previous = now;
    return changed;
}

// One interface the library cannot read keeps no other from the list: it is
// left out until the next pass, which the driver's next device news brings.
bool bus_impl::fetch_devicelist() {
    guard lock(this);
    bool added = false;
    for (DEVICE_INFO& entry : device_entries()) {
        try {
            if (add(entry)) added = true;
        } catch (const ytar::exception::base& e) {
            left_out(entry, e);
        } catch (...) {
            left_out(entry, YTAR_EXCEPTION(xptn_internal));
        }
    }
    return added;
}

void bus_impl::left_out(const DEVICE_INFO& entry, const ytar::exception::base& e) {
    std::fprintf(stderr, "ytar::vesk: device 0x%016llx left out: %s (%s)\n",
                 static_cast<unsigned long long>(entry.guid64), e.m_message.c_str(), e.m_function.c_str());
    exception(e);
}

ioctl::NOTIFICATION_QUADLETS bus_impl::device_notifications() {
    // Zeroed because call() returns without throwing when the service is not open; the caller then
    // sees no notifications.
    ioctl::NOTIFICATION_QUADLETS words{};
    call(kSelectorGetNotificationQuadlets, nullptr, 0, &words, sizeof words);
    return words;
}

ioctl::BUS_ERROR bus_impl::errors() const {
    ioctl::BUS_ERROR counts{};
    call(kSelectorGetAudioErrorCount, nullptr, 0, &counts, sizeof counts);
    return counts;
}

void bus_impl::error_clear() const { call(kSelectorClearAudioErrorCount, nullptr, 0, nullptr, 0); }

void bus_impl::stream_params(ioctl::BUS_STREAMING_PARAMS& params) const {
    call(kSelectorSetStreamingParams, &params, sizeof params, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Driver events

template <class Work, class Wrap>
void bus_impl::on_event(void* refcon, Work work, Wrap wrap) {
    const uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(refcon));
    const uint16_t slot = value & 0xFFFF;
    const uint16_t generation = value >> 16;
    // Dropped last, once both locks are given back: the bus may go with it.
    reference<bus_impl> bus;
    {
        global_guard table;  // the slot table's lock
        // A refcon from an earlier registration may name a slot that another connection uses by
        // now; the generation tells them apart.
        if (slot >= kNoSlot || s_NotificationRefCons[slot].generation != generation) return;
        if (!bus.assign_live(s_NotificationRefCons[slot].bus)) return;
        guard lock(bus.get());
        // The caller is a C callback from IOKit, through which no exception may pass, so each one
        // ends here and is reported through the bus.
        try {
            work(*bus);
        } catch (const ytar::exception::base& e) {
            bus->exception(e);
        } catch (...) {
            bus->exception(wrap());
        }
    }
}

void bus_impl::bus_callback_notification_arrival_removal(void* refcon, IOReturn, void**, UInt32) {
    on_event(refcon, [](bus_impl& bus) {
        // Nothing is read yet: the two marks leave that to the ready event. They are set after
        // open(), so they stay as they were when it throws.
        bus.open();
        bus.m_config_dirty = true;
        bus.m_devicelist_dirty = true;
    }, [] { return YTAR_EXCEPTION(xptn_internal); });
}

void bus_impl::bus_callback_notification_bus_reset(void* refcon, IOReturn, void**, UInt32) {
    on_event(refcon, [](bus_impl& bus) { bus.ready_reset(); }, [] { return YTAR_EXCEPTION(xptn_internal); });
}

void bus_impl::bus_callback_notification_config(void* refcon, IOReturn, void**, UInt32) {
    on_event(refcon, [](bus_impl& bus) { bus.m_config_dirty = true; }, [] { return YTAR_EXCEPTION(xptn_internal); });
}

// A mark is cleared only once its whole step went through, so a failure
// part-way leaves it for the next ready event.
void bus_impl::bus_callback_notification_interface_ready(void* refcon, IOReturn, void**, UInt32) {
    on_event(refcon, [](bus_impl& bus) {
        if (bus.m_config_dirty) bus.fetch();
        if (bus.m_devicelist_dirty) {
            bus.fetch_devicelist();
            // The reopen that marked the list dropped the events still queued
            // for the old connection, the devices' among them: every device
            // reads its clock and streams again.
            bus.fetch_devices(::vesk::NOTIFY_CLOCK_GROUP | ::vesk::NOTIFY_RX_CONFIG_CHANGED |
                              ::vesk::NOTIFY_TX_CONFIG_CHANGED);
        }
        // Set after the fetches, so that a thread woken from ready_wait() reads the new state, and
        // before the reports, so that a listener calling ready_wait() does not wait for the very
        // event that is being handled.
        bus.ready_set();
        if (bus.m_config_dirty) {
            bus.update();
            bus.m_config_dirty = false;
        }
        if (bus.m_devicelist_dirty) {
            bus.update_devicelist();
            bus.update_devices();
            bus.m_devicelist_dirty = false;
        }
    }, [] { return YTAR_EXCEPTION(xptn_internal); });
}

// The devices that were served report even when another one failed.
void bus_impl::bus_callback_notification_device(void* refcon, IOReturn, void**, UInt32) {
    on_event(refcon, [](bus_impl& bus) {
        try {
            bus.fetch_devices();
        } catch (...) {
            bus.update_devices();
            // Passed on so that on_event() reports the failure.
            throw;
        }
        bus.update_devices();
    }, [] { return YTAR_EXCEPTION(xptn_internal); });
}

// ---------------------------------------------------------------------------
// Start-up settings file

namespace {

constexpr char kStartupFile[] = "/Library/Preferences/MUVVESK.startup";
constexpr mode_t kStartupMode = 0644;

// Written whole beside it and renamed into place, so that a reader sees the
// old file or the new one, never a part.
void write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    replacement_file ps(path, kStartupMode);
    YTAR_THROW_IF(xptn_resource_file, !ps);
    // After a failed write the commit is not attempted, and the old file stays in place.
    YTAR_THROW_IF(xptn_resource_file, !ps.write(bytes.data(), bytes.size()) || !ps.commit());
}

template <class T>
void append(std::vector<uint8_t>& bytes, const T& record) {
    // Copies the record's memory as it stands, padding and byte order included. The struct layouts
    // are thus the file format, and T must be trivially copyable.
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    bytes.insert(bytes.end(), p, p + sizeof record);
}

}  // namespace

void bus_impl::serialize() const {
    {
        // Released again before the driver is asked below, since call() takes this lock itself.
        std::shared_lock<std::shared_mutex> connection(m_connection_lock);
        if (!m_hBus) return;
    }
    ioctl::BUS_CONFIG config;
    uint32_t mode;
    {
        std::lock_guard<std::mutex> cache(m_cache_lock);
        if (!m_fetched) return;  // an all-0xFF record says nothing
        config = m_current.config;
        mode = m_current.op_mode;
    }
    ioctl::DEVICE_NICKNAME_TABLE nicknames{};
    ioctl::DISABLED_DEVICES_TABLE disabled{};
    try {
        call(kSelectorGetNicknameTable, nullptr, 0, &nicknames, sizeof nicknames);
        call(kSelectorGetDisabledDevicesTable, nullptr, 0, &disabled, sizeof disabled);
    } catch (const ytar::exception::base&) {
        return;  // the file stays as it was
    }
    char header[24];
    // Each number takes eight hex digits, 5 being written as 00000005. With the final NUL that
    // leaves 24 - 16 - 1 = 7 characters for the leading text; a longer one would cut off the last
    // digits.
    std::snprintf(header, sizeof header, "%s%08x%08x", kYTAR_VESK_DRV_STR, 5u, unsigned{kIoctlAPIVersion});
    std::vector<uint8_t> bytes(header, header + sizeof header);
    // The order of these appends is the file layout: the mode at offset 24, the configuration at
    // 28, then the two tables.
    append(bytes, mode);
    append(bytes, config);
    append(bytes, nicknames);
    append(bytes, disabled);
    write_file_atomically(platform::disk::hostPath(kStartupFile), bytes);
}

// A ytar exception is reported and goes no further, so a settings file that cannot be written
// stops neither update() from storing its baseline nor the destructor from closing the connection.
void bus_impl::save_startup() {
    try {
        serialize();
    } catch (const ytar::exception::base& e) {
        std::fprintf(stderr, "ytar::vesk: %s: %s (%s)\n", kStartupFile, e.m_message.c_str(), std::strerror(errno));
        exception(e);
    }
}

// ---------------------------------------------------------------------------
// Devices and listeners. A bus is also a deque, whose member type
// "reference" hides the counted reference inside its members: they name it
// in full.


bus_listener::bus_listener() : m_event_bus(nullptr) {}

bus_listener::~bus_listener() {
    global_guard lock;
    leave_all_lists(this);
    m_event_bus = nullptr;
}

void bus_listener::mount(reference<event_bus> bus) {
    // A null bus is ignored and the present one kept; only unmount() clears it.
    if (bus) m_event_bus = bus;
}

void bus_listener::unmount() { m_event_bus = nullptr; }

void event_bus::update_devices() {
    bus<event_device>::update_devices();
    fan_out(this, m_listeners, &bus_listener::update_devices);
}

void event_bus::update_devicelist() { fan_out(this, m_listeners, &bus_listener::update_devicelist); }
// Each of these passes one report on under the same name. A new cached value needs a method here,
// one in bus_listener and a comparison in bus_impl::update().
void event_bus::update_clients() { fan_out(this, m_listeners, &bus_listener::update_clients); }
void event_bus::update_rate_readonly() { fan_out(this, m_listeners, &bus_listener::update_rate_readonly); }
void event_bus::update_sync_readonly() { fan_out(this, m_listeners, &bus_listener::update_sync_readonly); }
void event_bus::update_master_readonly() { fan_out(this, m_listeners, &bus_listener::update_master_readonly); }
void event_bus::update_io_size_readonly() { fan_out(this, m_listeners, &bus_listener::update_io_size_readonly); }
void event_bus::update_op_mode_readonly() { fan_out(this, m_listeners, &bus_listener::update_op_mode_readonly); }
void event_bus::update_nickname_readonly() { fan_out(this, m_listeners, &bus_listener::update_nickname_readonly); }
void event_bus::update_clock() { fan_out(this, m_listeners, &bus_listener::update_clock); }
void event_bus::update_clock_caps() { fan_out(this, m_listeners, &bus_listener::update_clock_caps); }
void event_bus::update_sync() { fan_out(this, m_listeners, &bus_listener::update_sync); }
void event_bus::update_sync_names() { fan_out(this, m_listeners, &bus_listener::update_sync_names); }
void event_bus::update_sync_caps() { fan_out(this, m_listeners, &bus_listener::update_sync_caps); }
void event_bus::update_master() { fan_out(this, m_listeners, &bus_listener::update_master); }
void event_bus::update_op_mode() { fan_out(this, m_listeners, &bus_listener::update_op_mode); }

void event_bus::mount() {
    bus<event_device>::mount();
    // Holds the bus for the length of the fan-out; each listener's mount() gets its own copy by
    // value.
    vesk::reference<event_bus> self;
    self = this;
    fan_out(this, m_listeners, &bus_listener::mount, self);
}

void event_bus::unmount() {
    bus<event_device>::unmount();
    fan_out(this, m_listeners, &bus_listener::unmount);
}

void event_bus::attach(bus_listener* listener) { attach_listener(this, m_listeners, listener); }

void event_bus::detach(bus_listener* listener) { detach_listener(this, m_listeners, listener); }

}  // namespace vesk
}  // namespace ytar
