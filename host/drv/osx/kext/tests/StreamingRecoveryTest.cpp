// Streaming comes back after every change of the bus: a third interface
// plugged in and pulled out while two stream, and bursts of bus resets.
#include "DriverTestSupport.h"

#include "SimClock.h"
#include "VeskDeviceConfig.h"

#include <memory>
#include <vector>

namespace {

using platform::SimClock;
namespace sim = platform::sim;

class StreamingRecoveryTest : public DriverTest {
protected:
    using Devices = std::vector<std::shared_ptr<sim::VeskDevice>>;

    // Data packets each receiver entry of the device has accepted so far.
    std::vector<uint64_t> acceptedByDevice(const sim::VeskDevice& device) {
        auto streamer = machine->findStreamer(device.guid());
        std::vector<uint64_t> counts;
        for (size_t r = 0; r < device.config().receivers.entries.size(); ++r)
            counts.push_back(streamer->receiveStats(r).counters.dataPackets);
        return counts;
    }

    // Each interface streams both ways: the host receives from every
    // transmitter entry (the receiving flags of the clock status), and every
    // receiver entry accepts data packets from the host again.
    bool streamsBothWays(const sim::VeskDevice& device, const std::vector<uint64_t>& before) {
        int slot = slotOf(device.guid());
        if (slot < 0) return false;
        SInt32 receiving[2];
        inLoop([&] {
            gpMUVVESK->FillReceivingFlags(unsigned(slot), receiving);
            return 0;
        });
        size_t transmitters = device.config().transmitters.entries.size();
        for (size_t t = 0; t < transmitters && t < 2; ++t)
            if (!receiving[t]) return false;
        std::vector<uint64_t> now = acceptedByDevice(device);
        for (size_t r = 0; r < now.size(); ++r)
            if (now[r] < before[r] + kFreshPackets) return false;
        return true;
    }

    // After the restart that follows a change, every interface present
    // streams again: a restart takes under two seconds, the wait is far longer.
    void expectAllStreamAgain(const Devices& devices) {
        machine->bus(0).settle();  // every reset of the change has reached the driver
        ASSERT_TRUE(waitReady(unsigned(devices.size())));
        std::vector<std::vector<uint64_t>> before;
        for (const auto& d : devices) before.push_back(acceptedByDevice(*d));
        bool all = eventually([&] {
            for (size_t i = 0; i < devices.size(); ++i)
                if (!streamsBothWays(*devices[i], before[i])) return false;
            return true;
        });
        EXPECT_TRUE(all) << "gDTTHMUVVESK " << AtomicLoad(gDTTHMUVVESK) << ", gSAMUVVESK "
                         << AtomicLoad(gSAMUVVESK);
    }

    // About 50 ms of data packets from the host.
    static constexpr uint64_t kFreshPackets = 300;
};

TEST_F(StreamingRecoveryTest, TwoInterfacesStreamAgainAfterEachAddAndRemoveOfAThird) {
    Devices two = {machine->addDefaultInterface(), machine->addDefaultInterface()};
    expectAllStreamAgain(two);
    for (int cycle = 0; cycle < 10 && !HasFailure(); ++cycle) {
        SCOPED_TRACE(testing::Message() << "cycle " << cycle);
        auto third = machine->addDefaultInterface();
        expectAllStreamAgain({two[0], two[1], third});
        ASSERT_TRUE(machine->removeInterface(third->guid()));
        if (cycle % 2) {
            // The unplug's own reset may reach the driver before or after it
            // has let the device go; every other cycle makes sure of "after":
            // a further reset once the removal's stop is done.
            ASSERT_TRUE(eventually([] { return inLoop([] { return gpMUVVESK->deviceCount(); }) == 2; }));
            machine->resetBus(0);
        }
        expectAllStreamAgain(two);
    }
}

TEST_F(StreamingRecoveryTest, InterfacesStreamAgainAfterEachBurstOfBusResets) {
    Devices two = {machine->addDefaultInterface(), machine->addDefaultInterface()};
    expectAllStreamAgain(two);
    // Each burst spans several restart ticks, so that resets land in every
    // phase of the restart: while streams stop, count down, start and run.
    // The closest resets come a bus cycle apart.
    constexpr uint64_t kUs = 1000;
    for (uint64_t gapUs : {1000, 125, 5000, 1000}) {
        SCOPED_TRACE(testing::Message() << "resets " << gapUs << " us apart");
        const uint64_t end = SimClock::now() + SimClock::kNsPerSecond;
        while (SimClock::now() < end) {
            machine->resetBus(0);
            SimClock::sleepFor(gapUs * kUs);
        }
        expectAllStreamAgain(two);
        if (HasFailure()) break;
    }
}

}  // namespace
