// The register values an interface reports, through the driver's population
// of a slot: the section table, the global section, the transmitter and
// receiver sections and their channel-name lists. One interface is plugged
// in and owned; for each input it reports bytes of the input in place of
// parts of its register block (its own block answers everything else, with
// its access rules), and the driver populates that interface's slot anew
// (MUVVESK::PopulateGlobalDeviceStruct, PopulateDeviceStruct) on its work
// loop, then fills the control records that carry the slot to clients. The
// slot is put back as it was before the loop is let go.
// Oracle: the sanitizers, and the slot's counts and names stay inside
// their tables.
#include "FuzzMachine.h"
#include "Vesk1394AudioDevice.h"
#include "VeskDevice.h"
#include "VeskInterfaceDevice.h"
#include "tests/WorkLoopCalls.h"

#include <IOKit/firewire/IOFireWireUnit.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

namespace sim = platform::sim;
using muvvesk_test::inLoop;

// A Vesk interface whose reads return the lie where one is set.
class LyingInterface : public sim::VeskDevice {
public:
    explicit LyingInterface(sim::VeskDeviceConfig config)
        : VeskDevice(std::move(config)), m_Lie(sim::VeskLayout::of(this->config()).totalBytes) {}

    sim::VeskLayout layout() const { return sim::VeskLayout::of(config()); }

    void lie(uint32_t offset, const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (size_t i = 0; i < bytes.size() && offset + i < m_Lie.size(); ++i) m_Lie[offset + i] = bytes[i];
    }
    void tellTheTruth() {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::fill(m_Lie.begin(), m_Lie.end(), -1);
    }

    sim::FwResponse read(uint16_t source, sim::FwAddress address, uint8_t* data, uint32_t length) override {
        sim::FwResponse response = VeskDevice::read(source, address, data, length);
        if (response != sim::FwResponse::Complete) return response;
        const uint64_t offset =
            address.value() - sim::FwAddress{vesk::kRegisterAddressHigh, vesk::kRegisterAddressLow}.value();
        std::lock_guard<std::mutex> lock(m_Lock);
        for (uint32_t i = 0; i < length && offset + i < m_Lie.size(); ++i)
            if (m_Lie[offset + i] >= 0) data[i] = uint8_t(m_Lie[offset + i]);
        return response;
    }

private:
    std::mutex m_Lock;
    std::vector<int16_t> m_Lie = {};  // -1: the true byte
};

std::shared_ptr<LyingInterface> interface;
unsigned int slotIndex = 0;

bool terminated(const char* text, size_t size) { return strnlen(text, size) < size; }

void check(const VESK_DEVICE_STRUCT& slot) {
    if (slot.txCount > kMaxTxEntries || slot.rxCount > kMaxRxEntries)
        muvx_fuzz::fail("slot counts %u transmitters, %u receivers", slot.txCount, slot.rxCount);
    for (const auto& tx : slot.tx)
        for (const auto& name : tx.channelNames)
            if (!terminated(name, sizeof name)) muvx_fuzz::fail("a transmitter channel name without its NUL");
    for (const auto& rx : slot.rx)
        for (const auto& name : rx.channelNames)
            if (!terminated(name, sizeof name)) muvx_fuzz::fail("a receiver channel name without its NUL");
}

// What clients read of the slots, each into a record of its own size.
void fillRecords() {
    unsigned int count = 0;
    ytar::vesk::DEVICE_INFO list[kMaxDeviceSlots];
    gpMUVVESK->GetDeviceInfo(&count, list);
    if (count > kMaxDeviceSlots) muvx_fuzz::fail("%u devices listed", count);
    auto config = std::make_unique<ytar::vesk::ioctl::BUS_CONFIG>();
    gpMUVVESK->GetConfigInfo(config.get());
    ytar::vesk::ioctl::DEVICE_CLOCK clock;
    gpMUVVESK->GetCurrentClockParam(slotIndex, &clock);
    auto midi = std::make_unique<ytar::vesk::ioctl::DEVICE_MIDI_INFO>();
    gpMUVVESK->GetMIDIInfo(midi.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::host::SimMachine& machine = muvx_fuzz::machine(0);
    interface = std::make_shared<LyingInterface>(sim::defaultVeskConfig(7));
    interface->tellTheTruth();
    machine.bus(0).addDevice(interface);
    if (!muvx_fuzz::driverReady(1, 60)) muvx_fuzz::fail("the driver did not take the interface");
    slotIndex = inLoop([] {
        for (unsigned int i = 0; i < kMaxDeviceSlots; ++i)
            if (gpMUVVESK->slot(i).nub) return i;
        return 0u;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const sim::VeskLayout layout = interface->layout();
    const uint32_t starts[] = {vesk::SECTION_OFFSETS, layout.globalBase, layout.txBase, layout.rxBase, 0};
    const uint32_t ends[] = {vesk::SECTION_OFFSETS_SIZE, layout.txBase, layout.rxBase, layout.totalBytes,
                             layout.totalBytes};
    for (int n = in.ConsumeIntegralInRange(1, 16); n > 0 && in.remaining_bytes() > 0; --n) {
        const int region = in.ConsumeIntegralInRange(0, 4);
        uint32_t offset = in.ConsumeIntegralInRange<uint32_t>(starts[region], ends[region] - 1);
        if (in.ConsumeBool()) offset &= ~3u;  // most fields are quadlets
        interface->lie(offset, in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, 272)));
    }
    inLoop([] {
        VESK_DEVICE_STRUCT& slot = gpMUVVESK->slot(slotIndex);
        const VESK_DEVICE_STRUCT saved = slot;
        // The same generation: the slot's ownership is left as it is.
        UInt16 node, local;
        slot.nub->unit()->getNodeIDGeneration(slot.generation, node, local);
        if (gpMUVVESK->PopulateGlobalDeviceStruct(&slot) && gpMUVVESK->PopulateDeviceStruct(&slot)) check(slot);
        fillRecords();
        slot = saved;
        return 0;
    });
    interface->tellTheTruth();
    return 0;
}
