// The register block an interface reports, through the library's device
// object: the section table, the clock capabilities and names, the
// transmitter and receiver sections with their channel-name lists, and the
// loader's application info. The input is the block (bus order) from offset
// 0; a read past its end fails as a bus transaction does. The loader window
// shows every operation ended, with the error word of the input's first
// byte, so that the application-info fallback runs too.
// Oracle: the sanitizers; only the library's exceptions leave the device,
// and its counts and lists stay inside their tables.
#include "FuzzSupport.h"
#include "VeskLoader.h"
#include "VeskRegisters.h"
#include "ytar_vesk_pal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace ytar::vesk;

std::vector<uint8_t> g_block;

// The device interface over g_block.
struct Face {
    IOFireWireDeviceInterface* table;
};

HRESULT query(void*, REFIID, LPVOID* ppv) {
    *ppv = nullptr;
    return E_NOINTERFACE;
}
ULONG count(void*) { return 1; }
IOReturn open(IOFireWireLibDeviceRef) { return kIOReturnSuccess; }
void close(IOFireWireLibDeviceRef) {}
io_object_t service(IOFireWireLibDeviceRef) { return 1; }

IOReturn read(IOFireWireLibDeviceRef, io_object_t, const FWAddress* addr, void* buf, UInt32* size, Boolean,
              UInt32) {
    const uint64_t offset = addr->addressLo - ::vesk::kRegisterAddressLow;
    auto* out = static_cast<uint8_t*>(buf);
    if (offset >= ::vesk::FL_WINDOW) {
        std::memset(out, 0, *size);
        if (offset == ::vesk::FL_OPCODE && *size >= 8 && !g_block.empty()) out[7] = g_block[0] & 3;  // error word
        return kIOReturnSuccess;
    }
    if (offset + *size > g_block.size()) return kIOReturnTimeout;
    std::memcpy(out, g_block.data() + offset, *size);
    return kIOReturnSuccess;
}

IOReturn write(IOFireWireLibDeviceRef, io_object_t, const FWAddress*, const void*, UInt32*, Boolean, UInt32) {
    return kIOReturnSuccess;
}

IOFireWireDeviceInterface g_table = {nullptr, query, count, count, 8, 0, open, close, service, read, write};
Face g_face{&g_table};

class fuzz_device : public event_device {
public:
    void open(bus_impl* bus, const DEVICE_INFO& info) { device::create(bus, info, &g_face.table); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_block.assign(data, data + std::min<size_t>(size, 1 << 16));
    static reference<event_bus>* bus = [] {
        auto* b = new reference<event_bus>;
        *b = new event_bus;
        return b;
    }();
    DEVICE_INFO info{};
    info.guid64 = 0x0A11CE0400000001ull;
    info.idx = 0;
    reference<fuzz_device> d;
    d = new fuzz_device;
    try {
        d->open(bus->get(), info);
        d->fetch(info, ::vesk::NOTIFY_RX_CONFIG_CHANGED | ::vesk::NOTIFY_TX_CONFIG_CHANGED | ::vesk::NOTIFY_USER_BITS);
        d->update();
        d->rx_slipped();
    } catch (const ytar::exception::base&) {
    }
    global_guard lock;
    if (d->m_tx_count > device::kTxEntriesRead || d->m_rx_count > device::kRxEntriesRead)
        muvx_fuzz::fail("entry counts %u/%u past the tables", d->m_tx_count, d->m_rx_count);
    if (d->m_tx_channels.size() > size_t{device::kChannelsPerEntry} * d->m_tx_count ||
        d->m_rx_channels.size() > size_t{device::kChannelsPerEntry} * d->m_rx_count)
        muvx_fuzz::fail("more channels than the entries hold");
    if (d->m_tx_midi > device::kMidiPortsPerEntry * d->m_tx_count ||
        d->m_rx_midi > device::kMidiPortsPerEntry * d->m_rx_count)
        muvx_fuzz::fail("MIDI ports %u/%u past what the entries carry", d->m_tx_midi, d->m_rx_midi);
    if (!d->m_clock_names.empty() && d->m_clock_names.size() != device::kNumClockNames)
        muvx_fuzz::fail("%zu clock names", d->m_clock_names.size());
    for (const auto& c : d->m_tx_channels)
        if (c.name.size() > ::vesk::NAME_LIST_SIZE) muvx_fuzz::fail("a name longer than its list");
    return 0;
}
