// Device files: any bytes as a device file's text. The reader either refuses
// them with its own error (DeviceFileError, naming the field) or returns a
// configuration that validate() accepts. The interface is then built from it
// as the simulated machine builds one: the device with its streamer, on a
// bus, in a machine root of the target's own. A host reads its whole
// register block, sets every entry streaming (each receiver on the channel
// of the transmitter of its index) and runs the bus for a few cycles on a
// manual clock.
#include "FuzzSupport.h"
#include "FwBus.h"
#include "IsochBus.h"
#include "IsochExecutor.h"
#include "MachineRoot.h"
#include "SimClock.h"
#include "VeskDevice.h"
#include "VeskDeviceFile.h"
#include "VeskRegisterImage.h"
#include "VeskStreamer.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

using namespace platform::sim;

namespace {

constexpr uint64_t kCycles = 16;
constexpr uint64_t kHostGuid = 0x0000AA0000000001ull;

// The buses of the target, made once. A static of the function: destroyed
// at exit, before the sanitizers' leak check, so that their threads have
// ended by then.
struct Bench {
    IsochExecutor executor;
    std::shared_ptr<IsochBus> isoch = std::make_shared<IsochBus>(executor);
    std::shared_ptr<FwBus> bus = std::make_shared<FwBus>(FwBusConfig{kHostGuid});

    static Bench& instance() {
        static Bench bench = [] {
            platform::setMachineRoot(muvx_fuzz::scratchFolder());
            platform::SimClock::useManual(0);
            return Bench{};
        }();
        return bench;
    }
};

void writeQuadlet(VeskDevice& device, uint32_t offset, uint32_t value) {
    uint8_t bytes[4];
    storeBE32(bytes, value);
    device.write(0, FwAddress{vesk::kRegisterAddressHigh, vesk::kRegisterAddressLow + offset}, bytes, 4);
}

// Entry i talks on channel i and listens there too.
void startStreaming(VeskDevice& device, const VeskLayout& layout) {
    for (uint32_t i = 0; i < layout.txCount; ++i) writeQuadlet(device, layout.txEntry(i) + vesk::TX_ISOCH_CHANNEL, i);
    for (uint32_t i = 0; i < layout.rxCount; ++i) writeQuadlet(device, layout.rxEntry(i) + vesk::RX_ISOCH_CHANNEL, i);
    writeQuadlet(device, layout.globalBase + vesk::GLOBAL_ENABLE, 1);
}

void build(const VeskDeviceConfig& config) {
    Bench& bench = Bench::instance();
    auto device = VeskDevice::create(config);
    if (device->guid() != config.unit.guid) muvx_fuzz::fail("the interface does not carry the file's GUID");
    const VeskLayout layout = VeskLayout::of(config);
    const VeskRegisterImage image(config);
    if (!image.contains(0, layout.totalBytes) || layout.totalBytes != image.size())
        muvx_fuzz::fail("the register block does not hold its own layout");

    auto streamer = std::make_unique<VeskStreamer>(bench.isoch, bench.bus, device);
    try {
        bench.bus->addDevice(device);
    } catch (const FwBusError&) {
        return;  // the host's own GUID: the machine refuses it as well
    }
    std::vector<uint8_t> block(layout.totalBytes);
    device->read(0, FwAddress{vesk::kRegisterAddressHigh, vesk::kRegisterAddressLow}, block.data(),
                 uint32_t(block.size()));
    startStreaming(*device, layout);
    platform::SimClock::advance(kCycles * kCycleNs);
    bench.executor.settle();
    streamer.reset();
    bench.bus->removeDevice(device->guid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    VeskDeviceConfig config;
    try {
        config = parseDeviceFile(text, "fuzz.json");
    } catch (const DeviceFileError&) {
        return 0;
    } catch (const std::exception& e) {
        muvx_fuzz::fail("the device file reader let another error through: %s", e.what());
    }
    try {
        validate(config);
    } catch (const std::exception& e) {
        muvx_fuzz::fail("the reader returned a configuration that validate() refuses: %s", e.what());
    }
    build(config);
    return 0;
}
