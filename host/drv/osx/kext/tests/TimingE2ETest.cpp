// The driver against a simulated interface that streams on a clock of its
// own: timing locks, the host's presentation times follow the device's clock
// and the interface finds the host's packets valid.
#include "DriverTestSupport.h"

#include "VeskDeviceConfig.h"

#include <chrono>
#include <thread>

namespace {

using platform::KernelLog;
namespace sim = platform::sim;

class TimingE2ETest : public DriverTest, public ::testing::WithParamInterface<double> {};

TEST_P(TimingE2ETest, HostFollowsTheDevicesClock) {
    auto device = machine->addDefaultInterface();
    auto streamer = machine->findStreamer(device->guid());
    streamer->setClockOffset(GetParam());
    ASSERT_TRUE(waitReady(1));
    ASSERT_TRUE(eventually([] { return inLoop([] { return gpMUVVESK->timingLocked(); }); }));
    KernelLog::clear();
    streamer->clearReceived(0);

    // A minute of bus time with the device's clock off nominal.
    std::this_thread::sleep_for(std::chrono::seconds(60));

    EXPECT_FALSE(KernelLog::contains("Tx Skipped"));
    EXPECT_EQ(inLoop([] { return gpMUVVESK->errorCounter(1); }), 0u);
    EXPECT_EQ(inLoop([] { return gpMUVVESK->errorCounter(2); }), 0u);
    sim::VeskRxStats stats = streamer->receiveStats(0);
    EXPECT_GT(stats.counters.dataPackets, 300000u);
    EXPECT_EQ(stats.counters.rejected, 0u);
    EXPECT_EQ(stats.counters.dbcErrors, 0u);
    EXPECT_EQ(stats.counters.sytErrors, 0u);
    // The host's presentation times keep their place on the device's frames.
    EXPECT_LE(stats.phase.max - stats.phase.min, 3072);
}

INSTANTIATE_TEST_SUITE_P(Ppm, TimingE2ETest, ::testing::Values(0.0, 100.0, -100.0),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("Nominal")
                                                    : info.param > 0 ? "Fast100ppm" : "Slow100ppm";
                         });

TEST_F(DriverTest, HostSendsThreeDataPacketsInEveryFourCyclesAt48k) {
    auto device = machine->addDefaultInterface();
    auto streamer = machine->findStreamer(device->guid());
    ASSERT_TRUE(waitReady(1));
    ASSERT_TRUE(eventually([] { return inLoop([] { return gpMUVVESK->timingLocked(); }); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto packets = streamer->lastReceived(0);
    ASSERT_EQ(packets.size(), 16u);
    int data = 0;
    for (const auto& p : packets) data += p.payload.size() > 8;
    EXPECT_EQ(data, 12);
}

}  // namespace
