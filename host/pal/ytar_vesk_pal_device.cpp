// The device object: an interface's registers read and written directly,
// its cached driver entry and clock with their change reports, its stream
// sections and nickname, and its firmware loader; and the listeners that
// its reports fan out to.
#include "ytar_vesk_pal.h"

#include "VeskGuid.h"
#include "VeskImageFile.h"
#include "VeskRegisters.h"
#include "ytar_osx.h"
#include "ytar_vesk_pal_image_file.h"
#include "ytar_vesk_pal_replacement_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace ytar {

// The text is read as hex if it holds an 'x' anywhere, else as decimal: "0x1F" and "31" both give
// 31. Text that is empty, no number or too large for 64 bits gives 0, so a caller cannot tell a
// failure from a real zero.
uint64_t from_string(const std::string& text) {
    std::istringstream in(text);
    if (text.find('x') != std::string::npos) in >> std::hex;
    uint64_t value = 0;
    in >> value;
    return in.fail() ? 0 : value;
}

namespace vesk {

namespace {

using namespace ::vesk;

// Caps what fetch_section() reads of one stream entry, whatever size the device states for it.
constexpr uint32_t kEntryQuadlets = ENTRY_LIBRARY_READ_QUADLETS;
// The caps word, then the names.
constexpr uint32_t kSyncNamesAt = (GLOBAL_SYNC_NAMES - GLOBAL_CLOCK_CAPS) / 4;
// One read of this length brings the caps word and the whole name list together.
constexpr uint32_t kSyncNameQuadlets = kSyncNamesAt + NAME_LIST_SIZE / 4;
// The words of m_sections, as the section table lays them out.
constexpr uint32_t kSectionWords = SECTION_LIBRARY_READ_SIZE / 4;
// Indexes into m_sections. Once create() has run, the offset words there count bytes, while the
// size word still counts quadlets as the device gave it.
constexpr uint32_t kGlobalOffset = SECTION_GLOBAL_OFFSET / 4;
constexpr uint32_t kGlobalQuadlets = SECTION_GLOBAL_SIZE / 4;
constexpr uint32_t kTxOffset = SECTION_TX_OFFSET / 4;
constexpr uint32_t kRxOffset = SECTION_RX_OFFSET / 4;
constexpr uint32_t kNicknameQuadlets = GLOBAL_NICKNAME_SIZE / 4;
constexpr uint32_t kMaxParameterQuadlets = FL_DATA_LIBRARY_SIZE / 4;
constexpr uint32_t kPollMs = 10;
// The byte offsets a transfer can reach: the address ORs them into the
// base's low 32 bits, so a larger one would land on other registers.
constexpr uint64_t kRegisterSpace = (uint64_t{1} << 32) - kRegisterAddressLow;

struct product_type {
    uint32_t id;
    const char* description;
};
// device::type() searches this table by product id and answers "n/a." for an id that is not in it.
const product_type __product_types[] = {{kGuidProductMuvX16, "Orvel and Tamsk Ltd. MUV X 16"}};

// The names of a backslash-separated list, exactly count of them; a list
// that runs out leaves the rest empty.
std::vector<std::string> cut_names(const std::string& text, size_t count) {
    // A list of "A", a separator and "B", cut with count 3, gives "A", "B" and an empty name: the
    // second search finds no separator, so its name runs to the end of the text, and the third
    // round starts past it.
    std::vector<std::string> names;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        if (at >= text.size()) {
            names.emplace_back();
            continue;
        }
        const size_t end = std::min(text.find(kNameSeparator, at), text.size());
        names.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// The register offset of bytes at a place the device's layout gives;
// xptn_internal_interface when they do not lie in the register space.
uint32_t layout_offset(uint64_t at, uint64_t bytes) {
    // The sum is made in 64 bits, so a huge offset cannot wrap round to a small one and pass. A
    // range that ends exactly at the limit is still accepted.
    YTAR_THROW_IF(xptn_internal_interface, at + bytes > kRegisterSpace);
    return static_cast<uint32_t>(at);
}

// Where a section's head and its entries hold their fields, in quadlets.
struct section_fields {
    // The members are indexes into arrays of quadlets, not byte offsets, hence the division by 4
    // in the tables below.
    uint32_t count, entry_size;          // of the head
    uint32_t isoch, audio, midi, names;  // of an entry
};
constexpr section_fields kTxFields = {TX_COUNT / 4,          TX_ENTRY_SIZE / 4, TX_ISOCH_CHANNEL / 4,
                                      TX_AUDIO_CHANNELS / 4, TX_MIDI_PORTS / 4, TX_CHANNEL_NAMES / 4};
constexpr section_fields kRxFields = {RX_COUNT / 4,          RX_ENTRY_SIZE / 4, RX_ISOCH_CHANNEL / 4,
                                      RX_AUDIO_CHANNELS / 4, RX_MIDI_PORTS / 4, RX_CHANNEL_NAMES / 4};

// A text field of host-order quadlets, filled from name and zero after it.
void put_text(uint32_t* field, size_t bytes, const std::string& name) {
    // A name as long as the field or longer is cut and leaves no NUL in it; text() copes with that
    // by stopping at the field's end.
    for (size_t i = 0; i < bytes; ++i) setTextChar(field, i, i < name.size() ? name[i] : '\0');
}

}  // namespace

// The returned reference outlives the registry lock because entries are never erased, and each
// mutex sits in its own allocation.
std::mutex& device::loader_lock() const {
    // A device object made again for an interface (after it left and came
    // back) may meet the old one still running an operation: the lock
    // belongs to the interface's GUID. One per GUID seen, kept for good.
    static std::mutex registry_lock;
    static std::map<uint64_t, std::unique_ptr<std::mutex>> locks;
    // guid() takes the device guard, so it is called before the registry is locked; the registry
    // lock is then never held while waiting for that guard.
    const uint64_t id = guid();
    std::lock_guard<std::mutex> registry(registry_lock);
    std::unique_ptr<std::mutex>& lock = locks[id];
    if (!lock) lock = std::make_unique<std::mutex>();
    return *lock;
}

// Reads up to the first NUL or the end of the field, whichever comes first, so a field filled to
// its last byte needs no terminator.
std::string device::text(const uint32_t* field, size_t bytes) {
    std::string s;
    for (size_t i = 0; i < bytes; ++i) {
        const char c = textChar(field, i);
        if (c == '\0') break;
        s += c;
    }
    return s;
}

// All notification bits start out pending, so the first update() reports the receive and transmit
// sections and the user bits without comparing anything.
device::device()
    : m_notifications(0xFFFFFFFFu),
      m_clock_caps(0),
      m_rx_count(0),
      m_tx_count(0),
      m_rx_midi(0),
      m_tx_midi(0),
      m_fl_capabilities(0),
      m_bus(this),
      m_interface(nullptr),
      m_interface_generation(0) {
    // Both cache entries start with the same 0xFF bytes. A field that has not been fetched
    // therefore compares equal in update() and is not reported, and cached_nickname() recognizes
    // the pattern as "no name yet".
    std::memset(m_cache, 0xFF, sizeof m_cache);
    std::memset(m_sections, 0, sizeof m_sections);
    std::memset(m_rx_streams, 0, sizeof m_rx_streams);
    std::memset(m_tx_streams, 0, sizeof m_tx_streams);
    std::memset(&m_app_info, 0, sizeof m_app_info);
}

// The device owns one reference to its interface, the one take_interface() stored last.
device::~device() {
    if (m_interface) (**m_interface).Release(m_interface);
}

// ---------------------------------------------------------------------------
// Creation

void device::create(bus_impl* bus, const DEVICE_INFO& info) {
    IOFireWireLibDeviceRef interface;
    {
        ytar::osx::PlugInInterface plug_in(info.guid64);
        interface = plug_in.device_interface();
    }
    create(bus, info, interface);
}

// The device takes over the interface passed in and releases it when it is replaced or the device
// is destroyed.
void device::create(bus_impl* bus, const DEVICE_INFO& info, IOFireWireLibDeviceRef interface) {
    guard lock(this);
    take_interface(interface);
    // Its fixed data comes from one device, or creation fails.
    operation one(*this);
    m_bus = bus;
    // This must precede the first register access: find_interface() and loader_lock() both go by
    // the GUID in this entry. The second cache entry is left alone, so the first update() sees the
    // new driver entry as a change.
    m_cache[0].info = info;
    uint32_t sections[kSectionWords];
    ohci_read(SECTION_OFFSETS, sections, kSectionWords);
    // What is read of each section, later too, must lie in the register space.
    for (unsigned int i = kGlobalOffset; i < kSectionWords; i += 2) {
        // The global section is checked at its full length. Of the others only the head is checked
        // here, because fetch_section() checks each entry when the stated sizes are known.
        const uint32_t bytes = i == kGlobalOffset ? GLOBAL_SECTION_SIZE : TX_ENTRIES;
        // The device gives offsets in quadlets: 10 becomes byte offset 40. Widening before the
        // multiplication keeps a large value from wrapping past the check.
        sections[i] = layout_offset(uint64_t{sections[i]} * 4, bytes);
    }
    std::memcpy(m_sections, sections, sizeof sections);
    read_clock_names();
    // The loader reads give the lock back while they wait: the device is in
    // no list yet, and the panel's thread goes on meanwhile.
    read_app_info();
    uint32_t capabilities = 0;
    ohci_read(FL_CAPABILITIES, &capabilities, 1);
    m_fl_capabilities = capabilities;
}

// The old caps and names are dropped first, so a device whose global section is too short for them
// ends up with none.
void device::read_clock_names() {
    m_clock_caps = 0;
    m_clock_names.clear();
    if (m_sections[kGlobalQuadlets] < GLOBAL_CAPS_MIN_QUADLETS) return;
    uint32_t q[kSyncNameQuadlets];
    ohci_read(m_sections[kGlobalOffset] + GLOBAL_CLOCK_CAPS, q, kSyncNameQuadlets);
    m_clock_caps = q[0];
    m_clock_names = cut_names(text(q + kSyncNamesAt, NAME_LIST_SIZE), kNumClockNames);
}

// The loader is asked for the whole record first. If it answers with an error, the record is put
// together from the running version and the descriptor of image 0 instead.
void device::read_app_info() {
    FL_GET_APP_INFO_RETURN info{};
    try {
        firmware_package(FL_OP_APP_INFO, flTimeoutMs(FL_OP_APP_INFO), nullptr, 0, 0, 0, &info, sizeof info);
    } catch (const xptn_device_firmware&) {
        FL_RUNNING_VERSION_RETURN version{};
        FL_GET_IMAGE_DESC_RETURN image{};
        const uint32_t first = 0;
        firmware_package(FL_OP_RUNNING_VERSION, flTimeoutMs(FL_OP_RUNNING_VERSION), nullptr, 0, 0, 0, &version,
                         sizeof version);
        firmware_package(FL_OP_IMAGE_DESCRIPTOR, flTimeoutMs(FL_OP_IMAGE_DESCRIPTOR), &first, 1, 0, 0, &image,
                         sizeof image);
        info = FL_GET_APP_INFO_RETURN{};
        // Major goes to bit 24 and minor to bit 20, so version 2.3 becomes 0x02300000.
        info.sdkVersion = image.versionMajor << 24 | image.versionMinor << 20;
        info.appVersion = version.appVersionMajor << 24 | version.appVersionMinor << 20;
        // The vendor text is 8 bytes, with no NUL when all 8 are digits.
        const uint64_t vendor = from_string("0x" + text(version.vendorId, sizeof version.vendorId));
        // A vendor text that is no hex number parses to 0, and 0 selects the default id.
        info.vendorId = vendor && vendor <= 0xFFFFFFFFu ? static_cast<uint32_t>(vendor) : kDefaultVendorId;
        info.productId = version.productId;
        std::memcpy(info.text1, image.text1, sizeof info.text1);
        std::memcpy(info.text2, image.text2, sizeof info.text2);
        info.lastWord = image.appInfoLastWord;
    }
    // The record is filled in a local and stored in one step under the guard, which running() also
    // holds while it reads it.
    guard lock(this);
    m_app_info = info;
}

// ---------------------------------------------------------------------------
// Register access

thread_local device::operation* device::operation::s_current = nullptr;

// An operation ties a run of transactions on this thread to one appearance of the device. Running
// operations form a per-thread chain through m_outer. One opened for a device that already has one
// joins it and adds nothing to the chain, so the outermost sets the limits for the whole run.
device::operation::operation(const device& d)
    : m_device(d), m_outer(s_current), m_joined(of(d) != nullptr), m_reached(false), m_generation(0) {
    if (!m_joined) s_current = this;
}

device::operation::~operation() {
    // Only an operation that entered the chain leaves it. This relies on operations being scoped
    // locals, which end in the reverse order of their start.
    if (!m_joined) s_current = m_outer;
}

device::operation* device::operation::of(const device& d) {
    // The search goes through the whole chain, since an operation on another device may have been
    // opened inside this device's own.
    for (operation* o = s_current; o; o = o->m_outer)
        if (&o->m_device == &d) return o;
    return nullptr;
}

// A device that restarts (its loader's reset) comes back as a new service:
// a transaction that finds its device gone looks for it by GUID once more,
// unless it belongs to an operation that has reached the device already.
template <class Move>
void device::transaction(Move move) const {
    // The guard is held over the whole transaction, so no other thread can exchange m_interface
    // between the check, the transfer and a search for a new interface.
    guard lock(this);
    operation* const op = operation::of(*this);
    for (bool again = false;; again = true) {
        YTAR_THROW_IF(xptn_device_access, op && op->elsewhere(m_interface_generation));
        bool reached;
        {
            // lib lives only in this block: find_interface() below may release the interface it
            // was made from.
            ytar::osx::fwlib lib(m_interface);
            reached = move(lib);
        }
        if (reached) {
            if (op && !op->m_reached) {
                // The first success records which interface the operation works with.
                // take_interface() raises the generation at each exchange, so a later one can be
                // told apart.
                op->m_reached = true;
                op->m_generation = m_interface_generation;
            }
            return;
        }
        // A loader command or a flash listing begun on one appearance of the device must not go on
        // with the next, so an operation that has reached the device fails here instead of
        // searching.
        YTAR_THROW_IF(xptn_device_access, op && op->m_reached);
        // There are at most two passes. After a first miss the device is looked up and the move
        // repeated; a second miss throws without another search. The move must therefore be
        // repeatable.
        YTAR_THROW_IF(xptn_device_timeout, again || !find_interface());
    }
}

// When the lookup fails, the old interface stays in place and owned, so a later transaction can
// try again.
bool device::find_interface() const {
    IOFireWireLibDeviceRef found;
    try {
        ytar::osx::PlugInInterface plug_in(m_cache[0].info.guid64);
        found = plug_in.device_interface();
    } catch (const ytar::exception::base&) {
        return false;  // not back yet
    }
    take_interface(found);
    return true;
}

// Call this with the guard held, as create() and transaction() do. It takes ownership of the new
// interface and gives up the old one.
void device::take_interface(IOFireWireLibDeviceRef interface) const {
    if (m_interface) (**m_interface).Release(m_interface);
    m_interface = interface;
    ++m_interface_generation;
}

void device::ohci_read(uint32_t offset, uint32_t* data, uint32_t n) const {
    // The byte count 4 * n has to fit in 32 bits.
    YTAR_THROW_IF(xptn_internal, n > 0xFFFFFFFFu / 4);
    transaction([&](const ytar::osx::fwlib& lib) { return lib.read(offset, data, 4 * n); });
    // The words are converted to host order only after the transaction has succeeded, so a
    // repeated read is not swapped twice.
    ytar::pal::swap32(data, n);
}

void device::ohci_write(uint32_t offset, const uint32_t* data, uint32_t n) const {
    const uint32_t nData32 = n;
    YTAR_THROW_IF(xptn_internal, nData32>0x1000);
    uint32_t buffer[kMaxWriteQuadlets];
    // The swapped copy leaves the caller's words untouched, and as it is made once before the
    // transaction, a repeated write sends the same bytes.
    ytar::pal::swap32(buffer, data, n);
    transaction([&](const ytar::osx::fwlib& lib) { return lib.write(offset, buffer, 4 * n); });
}

// ---------------------------------------------------------------------------
// Driver entry, notifications and change reports

reference<bus_impl> device::bus() const {
    reference<bus_impl> r(this);
    r = m_bus;
    return r;
}

// Brings the newest cache entry up to date, reading again only what the bits name; update() later
// compares and reports. The info must be for the same GUID, since an object stays with one
// interface for life.
void device::fetch(const DEVICE_INFO& info, DEVICE_NOTIFICATION bits) {
    guard lock(this);
    YTAR_THROW_IF(xptn_internal, m_cache[0].info.guid64!=info.guid64);
    m_cache[0].info = info;
    if (bits & NOTIFY_CLOCK_GROUP) {
        YTAR_THROW_IF(xptn_internal, m_cache[0].info.idx>=kYTAR_VESK_DEVICES);
        const uint32_t slot = m_cache[0].info.idx;
        // The driver fills a copy, so the cached clock is replaced only after the call has
        // returned normally.
        ioctl::DEVICE_CLOCK clock = m_cache[0].clock;
        m_bus->ioctl(kSelectorGetCurrentClockParam, &slot, sizeof slot, &clock, sizeof clock);
        m_cache[0].clock = clock;
    }
    if (bits & NOTIFY_RX_CONFIG_CHANGED) fetch_rx();
    if (bits & NOTIFY_TX_CONFIG_CHANGED) fetch_tx();
    // The bits are added last: if a fetch above throws, update() does not report a section that
    // was not read.
    m_notifications |= bits;
}

// Entry 0 holds the newest values and entry 1 those last reported. Each difference calls its
// report, then the copy taken at the start becomes the reported entry. The result tells whether
// anything was reported.
bool device::update() {
    // What a report's listener changes meanwhile is reported next time.
    const cache_entry now = m_cache[0];
    const cache_entry& before = m_cache[1];
    const DEVICE_NOTIFICATION bits = m_notifications;
    bool changed = false;
    auto report = [&](bool differs, void (device::*op)()) {
        if (!differs) return;
        (this->*op)();
        changed = true;
    };
    // Names are compared as strings, so bytes after a NUL do not count as a change; the length
    // limit covers a field with no NUL.
    const std::string nickname(now.info.nickname, ::strnlen(now.info.nickname, kNicknameSize));
    const std::string previous(before.info.nickname, ::strnlen(before.info.nickname, kNicknameSize));
    report(nickname != previous, &device::update_nickname);
    report(now.info.state != before.info.state, &device::update_state);
    report(now.info.idx != before.info.idx, &device::update_idx);
    report(now.clock.sampleRate != before.clock.sampleRate, &device::update_clock);
    report(now.clock.status != before.clock.status, &device::update_locked);
    // Slip bits are masked out because rx_slipped() hands them over and clears them; a slip alone
    // is no change of lock.
    report((now.clock.extendedStatus ^ before.clock.extendedStatus) & ~kExtStatusSlipMask,
           &device::update_rx_locked);
    report(now.clock.receiving[0] != before.clock.receiving[0], &device::update_tx_locked);
    // The sections are reported by their bits, not by comparison, so a section fetched again with
    // equal contents is reported too.
    report(bits & NOTIFY_RX_CONFIG_CHANGED, &device::update_rx);
    report(bits & NOTIFY_TX_CONFIG_CHANGED, &device::update_tx);
    if (bits & NOTIFY_USER_BITS) {
        update_user(bits & NOTIFY_USER_BITS);
        changed = true;
    }
    m_cache[1] = now;
    // Only the bits copied at the start are cleared; a different bit added during the reports
    // waits for the next call.
    m_notifications &= ~bits;
    return changed;
}

void device::fetch_rx() { fetch_section(true); }

void device::fetch_tx() { fetch_section(false); }

// A device's section is outside input: its counts and sizes are bounded
// here, and a section that ends early reads as zeros, never as old bytes.
void device::fetch_section(bool rx) {
    // One body serves both directions, with rx choosing the offset, the field table and the
    // members to fill.
    guard lock(this);
    const uint32_t offset = m_sections[rx ? kRxOffset : kTxOffset];
    const section_fields& fields = rx ? kRxFields : kTxFields;
    // The receive section's head is read at the same length as the transmit section's.
    uint32_t head[TX_ENTRIES / 4];
    ohci_read(offset, head, TX_ENTRIES / 4);
    const uint32_t count = std::min(head[fields.count], rx ? kRxEntriesRead : kTxEntriesRead);
    const uint32_t size = head[fields.entry_size];
    std::vector<channel> channels;
    stream streams[kStreamEntries] = {};
    uint32_t midi = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Zeroed anew for each entry, so an entry shorter than the buffer cannot show what the one
        // before it held.
        uint32_t entry[kEntryQuadlets] = {};
        const uint32_t quadlets = std::min(size, kEntryQuadlets);
        // The stated size is the step between entries even where less is read: at 70 quadlets,
        // entry 2 starts 560 bytes after the head. The product is formed in 64 bits and checked,
        // so a wild size throws instead of wrapping.
        const uint32_t at = layout_offset(uint64_t{offset} + TX_ENTRIES + 4 * uint64_t{size} * i, 4 * quadlets);
        // A stated size of 0 reads nothing; the entry stays zero and yields no channels or MIDI
        // ports.
        if (quadlets) ohci_read(at, entry, quadlets);
        const uint32_t audio = std::min(entry[fields.audio], kChannelsPerEntry);
        const uint32_t ports = std::min(entry[fields.midi], kMidiPortsPerEntry);
        const std::vector<std::string> names = cut_names(text(entry + fields.names, NAME_LIST_SIZE), audio);
        // There are as many names as audio channels, so a channel the list does not reach still
        // gets a record, with an empty name. Each record keeps its isochronous channel and its
        // entry's index.
        for (const std::string& name : names) channels.push_back({name, entry[fields.isoch], i});
        streams[i] = {audio, ports};
        midi += ports;
    }
    (rx ? m_rx_channels : m_tx_channels) = std::move(channels);
    // Members are replaced only here, after all reads, so a read that throws partway leaves the
    // former description whole.
    std::memcpy(rx ? m_rx_streams : m_tx_streams, streams, sizeof streams);
    (rx ? m_rx_midi : m_tx_midi) = midi;
    (rx ? m_rx_count : m_tx_count) = count;
}

// Sets the name in the driver first, then in the cache, then in the device's registers. A name
// equal to the cached one causes no traffic.
void device::nickname(const std::string& name) {
    uint32_t slot;
    {
        guard lock(this);
        const char* cached = m_cache[0].info.nickname;
        if (name == std::string(cached, ::strnlen(cached, kNicknameSize))) return;
        YTAR_THROW_IF(xptn_internal, m_cache[0].info.idx>=kYTAR_VESK_DEVICES);
        slot = m_cache[0].info.idx;
    }
    ioctl::DEVICE_NICKNAME request{};
    request.slotIndex = slot;
    // One byte is kept back for the NUL, which the zeroed request supplies.
    const std::string kept = name.substr(0, kNicknameSize - 1);
    std::memcpy(request.nickname, kept.data(), kept.size());
    ioctl::DEVICE_NICKNAME reply{};
    m_bus->ioctl(kSelectorSetNickName, &request, sizeof request, &reply, sizeof reply);
    guard lock(this);
    // Only the newest entry changes, so the next update() finds a difference and reports the new
    // name to the listeners.
    std::memcpy(m_cache[0].info.nickname, request.nickname, kNicknameSize);
    uint32_t field[kNicknameQuadlets];
    put_text(field, GLOBAL_NICKNAME_SIZE, kept);
    ohci_write(m_sections[kGlobalOffset] + GLOBAL_NICKNAME, field, kNicknameQuadlets);
}

// Joins the slip bits cached from earlier fetches with those in the register now, then clears the
// cached ones, so that a cached slip is returned by one call only.
uint32_t device::rx_slipped() {
    guard lock(this);
    uint32_t status = 0;
    ohci_read(m_sections[kGlobalOffset] + GLOBAL_EXTENDED_STATUS, &status, 1);
    const uint32_t slipped = (m_cache[0].clock.extendedStatus | status) & kExtStatusSlipMask;
    m_cache[0].clock.extendedStatus &= ~kExtStatusSlipMask;
    return slipped;
}

std::string device::type(uint32_t product_id) {
    for (const product_type& t : __product_types)
        if (t.id == product_id) return t.description;
    return "n/a.";
}

// ---------------------------------------------------------------------------
// Readers

std::string device::cached_nickname() const {
    guard lock(this);
    const char* field = m_cache[0].info.nickname;
    // Four 0xFF bytes are what the constructor left, which means that no driver entry has been
    // stored yet.
    const bool unfetched = std::all_of(field, field + 4, [](char c) { return uint8_t(c) == 0xFF; });
    return unfetched ? std::string() : std::string(field, ::strnlen(field, kNicknameSize));
}

uint64_t device::guid() const {
    guard lock(this);
    return m_cache[0].info.guid64;
}

uint32_t device::product_id() const { return ::vesk::guidProduct(guid()); }

uint32_t device::state() const {
    guard lock(this);
    return m_cache[0].info.state;
}

bool device::locked() const {
    guard lock(this);
    return (m_cache[0].clock.status & GLOBAL_STATUS_LOCKED) != 0;
}

uint32_t device::input_locks() const {
    guard lock(this);
    return m_cache[0].clock.extendedStatus & ~kExtStatusSlipMask;
}

uint32_t device::sample_rate() const {
    guard lock(this);
    return m_cache[0].clock.sampleRate;
}

uint32_t device::loader_capabilities() const {
    guard lock(this);
    return m_fl_capabilities;
}

device::running_identity device::running() const {
    // One guard spans all four values so that they belong together. guid() and product_id() take
    // it again inside, which works because the guard nests.
    guard lock(this);
    return {::vesk::guidVendor(guid()), product_id(), m_app_info.appVersion, m_app_info.sdkVersion};
}

// ---------------------------------------------------------------------------
// Firmware loader

void device::firmware_package(FL_OP_ENUM op, uint32_t timeout, const uint32_t* params, uint32_t count,
                              uint32_t end, uint32_t start) const {
    firmware_package(op, timeout, params, count, end, start, nullptr, 0);
}

// Runs one loader command: parameters into the data area, then the opcode with its execute bit,
// then polling until the device clears that bit, then the error word and the result. Note that end
// comes before start; they are the percentages between which progress is reported, and both 0
// means no reports.
void device::firmware_package(FL_OP_ENUM op, uint32_t timeout, const uint32_t* params, uint32_t count,
                              uint32_t end, uint32_t start, void* result, uint32_t result_bytes) const {
    YTAR_THROW_IF(xptn_internal, params && count > kMaxParameterQuadlets);
    YTAR_THROW_IF(xptn_internal, result_bytes % 4 || result_bytes > FL_DATA_LIBRARY_SIZE);
    // Opened around the whole command, so a device that restarts midway makes it fail rather than
    // yield a status or result from its new run.
    operation one(*this);
    // The order is always loader lock, then global lock: never the loader
    // lock with the global lock held around it.
    unguard free;
    // Held until the result has been read, because the next command uses the same data area.
    std::lock_guard<std::mutex> one_operation(loader_lock());
    // The parameters must be in place before the opcode, whose execute bit starts the command.
    if (params) ohci_write(FL_DATA, params, count);
    const uint32_t code = op | FL_OP_EXECUTE;
    ohci_write(FL_OPCODE, &code, 1);
    // A reset takes the device off the bus, so there is no completion to poll for.
    if (op == FL_OP_RESET) return;

    struct {
        uint32_t opcode, error, progress;
    } cmd = {code, 0, 0};
    uint32_t begin = ytar::pal::time();
    uint32_t last = 0;
    uint32_t progress_timeout = 0;
    while (cmd.opcode & FL_OP_EXECUTE) {
        const uint32_t now = ytar::pal::time();
        // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFB to 5 is 10.
        const uint32_t time = now - begin;
        try {
            uint32_t status[3];
            ohci_read(FL_OPCODE, status, 3);
            cmd = {status[0], status[1], status[2]};
        } catch (const xptn_device_timeout&) {
            // A timed-out read leaves cmd as it was, with the execute bit still set, so the loop
            // carries on to the time checks. The pause itself counts from the next pass on.
            ytar::pal::delay(timeout / 5);
        }
        // An ended operation is judged by its error word alone, however
        // late the poll that saw it end.
        if (!(cmd.opcode & FL_OP_EXECUTE)) break;
        if (cmd.progress & FL_PROGRESS_VALID) {
            if (cmd.progress != last) {
                // Each new progress value restarts the clock and brings its own time limit, in
                // seconds, so a long command may go on as long as it advances.
                begin = now;
                last = cmd.progress;
                progress_timeout = progressTimeoutS(last) * 1000;
                if (start + end) {
                    const uint32_t total = progressTotal(last);
                    // Done is held to the total, and a total of 0 counts as no progress. With
                    // start 0 and end 100, 30 of 120 reports 25.
                    const uint32_t done = std::min(progressDone(last), total);
                    const float share = total ? float(done) / float(total) : 0.0f;
                    firmware_progress(start + static_cast<uint32_t>(float(end - start) * share), op);
                }
            } else {
                YTAR_THROW_IF(xptn_device_firmware_timeout, time>progress_timeout);
            }
        } else {
            YTAR_THROW_IF(xptn_device_firmware_timeout, time>timeout);
            // Without progress words the elapsed time stands in for progress: 500 ms of a 2000 ms
            // timeout, from 0 to 100, reports 25.
            if (start + end && timeout)
                firmware_progress(start + static_cast<uint32_t>(uint64_t(time) * (end - start) / timeout), op);
        }
        ytar::pal::delay(kPollMs);
    }
    // A command that ended in error throws before its result is read.
    YTAR_THROW_IF(xptn_device_firmware, cmd.error);
    if (result) ohci_read(FL_DATA, static_cast<uint32_t*>(result), result_bytes / 4);
}

// An exception becomes false, and desc is written only on success.
bool device::firmware_info(uint32_t index, FL_GET_IMAGE_DESC_RETURN& desc) const {
    try {
        FL_GET_IMAGE_DESC_RETURN found{};
        firmware_package(FL_OP_IMAGE_DESCRIPTOR, flTimeoutMs(FL_OP_IMAGE_DESCRIPTOR), &index, 1, 0, 0, &found,
                         sizeof found);
        desc = found;
        return true;
    } catch (const ytar::exception::base&) {
        return false;
    }
}

std::vector<FL_GET_IMAGE_DESC_RETURN> device::firmware_images() const {
    operation one(*this);  // one device's flash
    std::vector<FL_GET_IMAGE_DESC_RETURN> images;
    FL_GET_IMAGE_DESC_RETURN desc;
    // The list ends at the first index the loader gives no descriptor for, whatever the reason, or
    // at kMaxImages.
    for (uint32_t index = 0; index < kMaxImages && firmware_info(index, desc); ++index) images.push_back(desc);
    return images;
}

void device::firmware_delete(const std::string& name) {
    uint32_t params[FL_IMAGE_NAME_SIZE / 4];
    put_text(params, FL_IMAGE_NAME_SIZE, name);
    firmware_package(FL_OP_IMAGE_DELETE, flTimeoutMs(FL_OP_IMAGE_DELETE), params, FL_IMAGE_NAME_SIZE / 4, 100, 0);
    // Polling reports only while the command runs, so the final 100 is sent here.
    firmware_progress(100, FL_OP_IMAGE_DELETE);
}

void device::firmware_create(const std::string& name, uint32_t length, int exec_address, int entry_point) {
    uint32_t params[FL_CREATE_PARAMETER_QUADLETS] = {};
    params[0] = length;
    params[1] = static_cast<uint32_t>(exec_address);
    params[2] = static_cast<uint32_t>(entry_point);
    put_text(params + 3, FL_IMAGE_NAME_SIZE, name);
    firmware_package(FL_OP_IMAGE_CREATE, flTimeoutMs(FL_OP_IMAGE_CREATE), params, FL_CREATE_PARAMETER_QUADLETS,
                     100, 0);
    firmware_progress(100, FL_OP_IMAGE_CREATE);
}

// Returns once the opcode is written. A later transaction finds the restarted device by its GUID,
// unless it belongs to an operation that had already reached it.
void device::firmware_reset() { firmware_package(FL_OP_RESET, flTimeoutMs(FL_OP_RESET), nullptr, 0, 0, 0); }

void device::firmware_test(uint32_t mode) {
    const uint32_t params[FL_TEST_PARAMETER_QUADLETS] = {FL_TEST_FIRST_PARAMETER, mode, 0};
    firmware_package(FL_OP_TEST, flTimeoutMs(FL_OP_TEST), params, FL_TEST_PARAMETER_QUADLETS, 0, 0);
}

// ---------------------------------------------------------------------------
// Firmware files

namespace {

constexpr uint32_t kUploadChunk = 1024;
// With the two parameter words before it, a full chunk makes a 4008-byte reply, which must fit in
// what one command may return.
constexpr uint32_t kDownloadChunk = 4000;
constexpr uint32_t kWindowReadQuadlets = 44;
constexpr uint32_t kReadParameterQuadlets = 2;

// The loader window as one record, with the views of its data area.
struct loader_window {
    // The order follows the registers, because firmware_idle() fills the record with one read
    // beginning at first.
    uint32_t first, opcode, error, progress, capabilities, unused[6];
    union {
        // The upload is sent through this view: offset, length and bytes lie one after the other
        // as the command's parameters.
        uint32_t raw[FL_DATA_SIZE / 4];
        struct {
            struct {
                uint32_t offset, length, buffer[kUploadChunk / 4];
            } upload;
        } parameters;
        struct {
            uint32_t parameters[kReadParameterQuadlets], bytes[kDownloadChunk / 4];
        } read;
    } data;
};
static_assert(offsetof(loader_window, data) == FL_DATA - FL_WINDOW, "loader window");
static_assert(sizeof(loader_window::data.read) <= FL_DATA_LIBRARY_SIZE, "memory read");

// The percentage of done out of total, in 64 bits; 0 when total is 0.
uint32_t percent_of(uint64_t done, uint64_t total) {
    // 300 of 1200 gives 25; done above total gives 100.
    return total ? static_cast<uint32_t>(std::min<uint64_t>(done, total) * 100 / total) : 0;
}

}  // namespace

FL_GET_APP_INFO_RETURN device::firmware_info(const std::string& path) { return image_file::app_info(path); }

// Throws if the loader is still executing a command, so that an upload does not begin on top of
// it.
void device::firmware_idle() const {
    loader_window fl{};
    ohci_read(FL_WINDOW, &fl.first, kWindowReadQuadlets);
    YTAR_THROW_IF(xptn_device_firmware, fl.opcode & FL_OP_EXECUTE);
}

uint64_t device::firmware_flash_size() const {
    ::vesk::FL_FLASH_INFO_RETURN info{};
    firmware_package(FL_OP_FLASH_INFO, flTimeoutMs(FL_OP_FLASH_INFO), nullptr, 0, 0, 0, &info, sizeof info);
    return uint64_t(info.sizeFactor1) * info.sizeFactor2;
}

uint32_t device::firmware_upload(const std::string& path, const std::string&, bool word_sum) {
    // The idle check, the flash size, all chunks and the checksum must concern the same appearance
    // of the device.
    operation one(*this);
    firmware_idle();
    std::ifstream fws(path, std::ios::binary | std::ios::ate);
    YTAR_THROW_IF(xptn_resource_file, !fws);
    // The file was opened at its end, so this position is its length; seekg() below goes back to
    // the start.
    const std::streamoff end = fws.tellg();
    YTAR_THROW_IF(xptn_resource_file, end < 0);
    const uint64_t length = static_cast<uint64_t>(end);
    // Checked before the first chunk is sent. The 32-bit limit is there because chunk offsets and
    // the returned length are 32 bits wide.
    YTAR_THROW_IF(xptn_resource_firmware, length > firmware_flash_size() || length > UINT32_MAX);
    fws.seekg(0);
    return firmware_send(uint32_t(length), word_sum, true, [&fws](unsigned char* bytes, uint32_t n) {
        fws.read(reinterpret_cast<char*>(bytes), n);
        // A file that gives fewer bytes than measured stops the upload. The empty closing chunk
        // asks for 0 bytes and passes.
        YTAR_THROW_IF(xptn_resource_file, fws.gcount() != std::streamsize(n));
    });
}

uint32_t device::firmware_upload(const unsigned char* bytes, uint32_t count, const std::string&, bool word_sum) {
    operation one(*this);
    firmware_idle();
    YTAR_THROW_IF(xptn_resource_firmware, count > firmware_flash_size());
    uint32_t offset = 0;
    return firmware_send(count, word_sum, false, [bytes, &offset](unsigned char* out, uint32_t n) {
        std::memcpy(out, bytes + offset, n);
        offset += n;
    });
}

// A file's upload ends with a chunk shorter than 1024 bytes, so one whose
// length is a multiple of 1024 ends with an empty chunk; a memory block's
// sends none.
uint32_t device::firmware_send(uint32_t length, bool word_sum, bool closing_empty_chunk,
                               const std::function<void(unsigned char*, uint32_t)>& read) {
    loader_window fl{};
    // checksum32 adds whole little-endian words and leaves out up to three bytes at the very end;
    // checksum adds every byte modulo 256. For the bytes 1 2 3 4 5 they are 0x04030201 and 15.
    uint32_t checksum32 = 0;
    uint32_t checksum = 0;
    unsigned char chunk[kUploadChunk];
    for (uint32_t offset = 0;;) {
        // 2500 bytes go as 1024, 1024 and 452. 2048 bytes go as two full chunks, plus an empty one
        // if closing_empty_chunk is set.
        const uint32_t n = std::min(kUploadChunk, length - offset);
        if (n == 0 && !closing_empty_chunk) break;
        const uint32_t percent = percent_of(offset, length);
        read(chunk, n);
        for (uint32_t i = 0; i < n; ++i) checksum = (checksum + chunk[i]) & 0xff;
        for (uint32_t q = 0; q + 4 <= n; q += 4) checksum32 += loadLE32(chunk + q);
        auto& upload = fl.data.parameters.upload;
        upload.offset = offset;
        upload.length = n;
        // Clears the previous chunk, so a short last chunk is padded with zeros up to its quadlet.
        std::fill(std::begin(upload.buffer), std::end(upload.buffer), 0u);
        for (uint32_t i = 0; i < n; ++i) setTextChar(upload.buffer, i, char(chunk[i]));
        // Sends offset, length and the quadlets in use: 452 bytes make 2 + 113 = 115. Equal start
        // and end hold the reported percentage still during a chunk.
        firmware_package(FL_OP_UPLOAD_CHUNK, flTimeoutMs(FL_OP_UPLOAD_CHUNK), fl.data.raw, 2 + (n + 3) / 4, percent,
                         percent);
        offset += n;
        if (n < kUploadChunk) break;
    }
    // The loader gets the total length and its answer overwrites the first buffer word, which is
    // free now that all chunks are sent.
    firmware_package(FL_OP_UPLOAD_CHECKSUM, flTimeoutMs(FL_OP_UPLOAD_CHECKSUM), &length, 1, 100, 0,
                     &fl.data.parameters.upload.buffer[0], 4);
    // The caller chooses which sum the device's answer is held against; for the byte sum only the
    // low 8 bits count.
    if (word_sum) {
        YTAR_THROW_IF(xptn_device_firmware, checksum32 != fl.data.parameters.upload.buffer[0]);
    } else {
        YTAR_THROW_IF(xptn_device_firmware, checksum != (fl.data.parameters.upload.buffer[0] & 0xff));
    }
    firmware_progress(100, FL_OP_UPLOAD_CHECKSUM);
    return length;
}

uint32_t device::firmware_download(const std::string& path) {
    operation one(*this);
    ::vesk::FL_FLASH_INFO_RETURN info{};
    firmware_package(FL_OP_FLASH_INFO, flTimeoutMs(FL_OP_FLASH_INFO), nullptr, 0, 0, 0, &info, sizeof info);
    const uint64_t size = uint64_t(info.sizeFactor1) * info.sizeFactor2;
    replacement_file fws(path);
    YTAR_THROW_IF(xptn_resource_file, !fws);
    loader_window fl{};
    unsigned char bytes[kDownloadChunk];
    // The address is 64 bits wide, so adding a chunk near the top of the 32-bit range cannot wrap
    // and restart the loop.
    for (uint64_t address = info.firstAddress; address < info.endAddress;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kDownloadChunk, info.endAddress - address));
        // The share of the flash read so far, as the end address counts it.
        const uint32_t percent =
            size + address < info.endAddress ? 0 : percent_of(size + address - info.endAddress, size);
        const uint32_t params[kReadParameterQuadlets] = {uint32_t(address), n};
        // The full record is read back even for a short last chunk; only its first n data bytes
        // are used.
        firmware_package(FL_OP_MEMORY_READ, flTimeoutMs(FL_OP_MEMORY_READ), params, kReadParameterQuadlets, percent,
                         percent, &fl.data.read, sizeof fl.data.read);
        for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(textChar(fl.data.read.bytes, i));
        YTAR_THROW_IF(xptn_resource_file, !fws.write(bytes, n));
        address += n;
    }
    // The commit comes after the last write, so a download that throws partway never reaches it.
    YTAR_THROW_IF(xptn_resource_file, !fws.commit());
    firmware_progress(100, FL_OP_MEMORY_READ);
    // This is the flash size from the loader's two factors, capped at 32 bits, not a count of the
    // bytes written.
    return uint32_t(std::min<uint64_t>(size, UINT32_MAX));
}

// ---------------------------------------------------------------------------
// Listeners

device_listener::device_listener() : m_event_device(nullptr) {}

device_listener::~device_listener() {
    // The listener leaves the lists under the global lock, before its memory goes.
    global_guard lock;
    leave_all_lists(this);
    m_event_device = nullptr;
}

void device_listener::mount(reference<event_device> device) {
    // A null device is ignored and the earlier one kept; only unmount() clears it.
    if (device) m_event_device = device;
}

void device_listener::unmount() { m_event_device = nullptr; }

void event_device::mount() {
    vesk::reference<event_device> self;
    self = this;
    fan_out(this, m_listeners, &device_listener::mount, self);
}

// These pass a report on to the listeners in m_listeners; device::update() decides which of the
// update reports are due.
void event_device::unmount() { fan_out(this, m_listeners, &device_listener::unmount); }
void event_device::update_clock() { fan_out(this, m_listeners, &device_listener::update_clock); }
void event_device::update_rx_locked() { fan_out(this, m_listeners, &device_listener::update_rx_locked); }
void event_device::update_locked() { fan_out(this, m_listeners, &device_listener::update_locked); }
void event_device::update_tx_locked() { fan_out(this, m_listeners, &device_listener::update_tx_locked); }
void event_device::update_nickname() { fan_out(this, m_listeners, &device_listener::update_nickname); }
void event_device::update_idx() { fan_out(this, m_listeners, &device_listener::update_idx); }
void event_device::update_state() { fan_out(this, m_listeners, &device_listener::update_state); }
void event_device::update_rx() { fan_out(this, m_listeners, &device_listener::update_rx); }
void event_device::update_tx() { fan_out(this, m_listeners, &device_listener::update_tx); }

void event_device::update_user(DEVICE_NOTIFICATION bits) {
    fan_out(this, m_listeners, &device_listener::update_user, bits);
}

// Const because firmware_package(), which reports from its polling loop, is const.
void event_device::firmware_progress(uint32_t percent, FL_OP_ENUM op) const {
    fan_out(this, m_listeners, &device_listener::firmware_progress, percent, op);
}

void event_device::attach(device_listener* listener) { attach_listener(this, m_listeners, listener); }

void event_device::detach(device_listener* listener) { detach_listener(this, m_listeners, listener); }

}  // namespace vesk
}  // namespace ytar
