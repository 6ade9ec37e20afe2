// The extended application protocol block a device reports, through the
// library's eap_device: its sizes come from the input, and so do lies in
// place of its section table, capabilities and the counts of its current
// configurations (or any other quadlet). The device is created over a
// simulated interface in this process; when that succeeds, the input goes
// on to drive its operations with sizes and indexes of its own.
// Oracle: the sanitizers; only the library's own exceptions come out, and a
// device that took the block holds no size its caches cannot.
#include "FuzzSupport.h"
#include "SimDeviceInterface.h"
#include "VeskDevice.h"
#include "VeskEapBlock.h"
#include "vesk_eap_device.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace {

namespace sim = platform::sim;
using namespace ::vesk;
using namespace ytar::vesk;

// The clock moves this much per transaction once the device is made, so
// that a command register that never clears times out in a few polls.
constexpr uint64_t kStepNs = 50 * ytar_vesk_test::kMs;
constexpr size_t kMaxLies = 16;
constexpr size_t kMaxOperations = 12;
constexpr uint32_t kMaxCount = 1024;  // the caller's buffers

class fuzz_eap_device : public eap_device {
public:
    void open(bus_impl* bus, const DEVICE_INFO& info, IOFireWireLibDeviceRef interface) {
        eap_device::create(bus, info, interface);
    }
};

sim::VeskEapConfig config(FuzzedDataProvider& in) {
    sim::VeskEapConfig e;
    e.capabilityQuadlets = in.ConsumeIntegralInRange<uint32_t>(0, 6);
    e.maxRoutes = in.ConsumeIntegralInRange<uint32_t>(0, sim::kMaxEapRoutes);
    e.mixerInputs = in.ConsumeIntegralInRange<uint32_t>(0, 20);
    e.mixerOutputs = in.ConsumeIntegralInRange<uint32_t>(0, 20);
    e.maxTxStreams = in.ConsumeIntegralInRange<uint32_t>(0, 7);
    e.maxRxStreams = in.ConsumeIntegralInRange<uint32_t>(0, sim::kMaxEapStreams - e.maxTxStreams);
    e.standAloneQuadlets = in.ConsumeIntegralInRange<uint32_t>(0, 20);
    e.appSpaceQuadlets = in.ConsumeIntegralInRange<uint32_t>(0, 64);
    return e;
}

// Quadlets a lie most likely hits: the table, the capabilities and each
// range's counts; else any quadlet of the block.
uint32_t lieOffset(FuzzedDataProvider& in, const sim::VeskEapLayout& layout) {
    const uint32_t current = layout.at(EAP_CURRENT_CONFIG);
    const uint32_t range = in.ConsumeIntegralInRange<uint32_t>(0, EAP_RANGES - 1) * EAP_RANGE_STRIDE / 4;
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: return 4 * in.ConsumeIntegralInRange<uint32_t>(0, EAP_SECTION_TABLE_QUADLETS - 1);
        case 1: return 4 * (layout.at(EAP_CAPABILITIES) + in.ConsumeIntegralInRange<uint32_t>(0, 3));
        case 2: return 4 * (current + range);
        case 3: return 4 * (current + range + EAP_RANGE_STRM_CFG_OFFSET / 4 + in.ConsumeIntegralInRange(0, 1));
        default: return 4 * in.ConsumeIntegralInRange<uint32_t>(0, layout.quadlets - 1);
    }
}

void operate(fuzz_eap_device& d, FuzzedDataProvider& in) {
    static uint32_t buffer[kMaxCount];
    for (size_t i = 0; i < kMaxOperations && in.remaining_bytes(); ++i) {
        const uint32_t a = in.ConsumeIntegral<uint32_t>();
        const uint32_t b = in.ConsumeIntegral<uint32_t>();
        const uint32_t flags = in.ConsumeIntegral<uint32_t>() & EAP_CMD_RANGES;
        const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, kMaxCount);
        switch (in.ConsumeIntegralInRange(0, 7)) {
            case 0: d.setMixerCoeffs(a, b, buffer, std::min<uint32_t>(count, EAP_MIXER_MAX_COEFFS)); break;
            case 1: d.getPeak(a, buffer, count); break;
            case 2: d.getSatBits(); break;
            case 3: {
                EAP_NEW_ROUTER r{};
                r.numRoutes = a;
                d.setRouting(&r, flags);
                break;
            }
            case 4: {
                EAP_NEW_STRM_CFG c{};
                c.numTx = a;
                c.numRx = b;
                d.setStrmCfg(&c, flags);
                break;
            }
            case 5: d.setAppSpaceItem(a, b); break;
            case 6: d.setStdaExtWC(a); break;
            default: d.storeToFlash(true); break;
        }
    }
}

void check(const fuzz_eap_device& d) {
    if (!d.m_valid) return;
    if (eapMaxRoutes(d.m_capabilities[EAP_CAP_ROUTER]) > EAP_MAX_CURRENT_ROUTES)
        muvx_fuzz::fail("took %u routes", eapMaxRoutes(d.m_capabilities[EAP_CAP_ROUTER]));
    if (d.m_eap_sections[EAP_STAND_ALONE].size > EAP_STAND_ALONE_MAX_QUADLETS)
        muvx_fuzz::fail("took a stand-alone section of %u quadlets", d.m_eap_sections[EAP_STAND_ALONE].size);
    if (d.m_eap_sections[EAP_APP_SPACE].size > device::kMaxWriteQuadlets)
        muvx_fuzz::fail("took an application space of %u quadlets", d.m_eap_sections[EAP_APP_SPACE].size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool manual = (platform::SimClock::useManual(1000 * ytar_vesk_test::kMs), true);
    static sim::FwBus bus{sim::FwBusConfig{0x0000AA0000000001ull}};
    (void)manual;
    FuzzedDataProvider in(data, size);
    sim::VeskDeviceConfig device = sim::defaultVeskConfig();
    device.eap = config(in);
    const sim::VeskEapLayout layout = sim::VeskEapLayout::of(*device.eap);
    const uint32_t command = 4 * layout.at(EAP_COMMAND);
    const size_t lies = in.ConsumeIntegralInRange<size_t>(0, kMaxLies);
    for (size_t i = 0; i < lies; ++i) {
        const uint32_t offset = lieOffset(in, layout);
        const uint32_t value = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 0x2000)
                                                : in.ConsumeIntegral<uint32_t>();
        if (offset != command) device.eap->lies.push_back({offset, value});
    }

    auto interface = sim::VeskDevice::create(device);
    bus.addDevice(interface);
    bus.settle();
    ytar_vesk_test::BusDeviceInterface face(bus, interface->guid());
    {
        reference<event_bus> owner;
        owner = new event_bus;
        reference<fuzz_eap_device> d;
        d = new fuzz_eap_device;
        DEVICE_INFO info{};
        info.guid64 = interface->guid();
        try {
            {
                ytar_vesk_test::Ticker ticker(bus, face);
                d->open(owner.get(), info, face.ref());
            }
            check(*d);
            face.stepPerTransaction = kStepNs;
            operate(*d, in);
        } catch (const ytar::exception::base&) {
        } catch (const std::exception& e) {
            muvx_fuzz::fail("an exception from outside the library: %s", e.what());
        }
    }
    bus.removeDevice(interface->guid());
    return 0;
}
