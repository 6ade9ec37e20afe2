// The driver against a simulated interface that streams on a clock of its
// own: timing locks, the host's presentation times follow the device's clock
// and the interface finds the host's packets valid.
#include "DriverTestSupport.h"

#include "SimClock.h"
#include "VeskDeviceConfig.h"

#include <ostream>

namespace {

using platform::KernelLog;
using platform::SimClock;
namespace sim = platform::sim;

constexpr uint64_t kMinuteNs = 60 * SimClock::kNsPerSecond;
// The device's SYTs wander by up to this either way around its clock.
constexpr uint32_t kSytJitterNs = 10000;

struct Timing {
    const char* name;
    double ppm;
    uint64_t busTimeNs;
};

void PrintTo(const Timing& t, std::ostream* out) {
    *out << t.ppm << " ppm for " << t.busTimeNs / SimClock::kNsPerSecond << " s";
}

class TimingE2ETest : public DriverTest, public ::testing::WithParamInterface<Timing> {};

TEST_P(TimingE2ETest, HostFollowsTheDevicesClock) {
    const Timing timing = GetParam();
    auto device = machine->addDefaultInterface();
    auto streamer = machine->findStreamer(device->guid());
    streamer->setClockOffset(timing.ppm);
    streamer->setSytJitter(kSytJitterNs);
    ASSERT_TRUE(waitReady(1));
    ASSERT_TRUE(eventually([] { return inLoop([] { return gpMUVVESK->timingLocked(); }); }));
    KernelLog::clear();
    streamer->clearReceived(0);

    // Bus time with the device's clock off nominal.
    SimClock::sleepFor(timing.busTimeNs);

    EXPECT_FALSE(KernelLog::contains("Tx Skipped"));
    EXPECT_EQ(inLoop([] { return gpMUVVESK->errorCounter(1); }), 0u);
    EXPECT_EQ(inLoop([] { return gpMUVVESK->errorCounter(2); }), 0u);
    sim::VeskRxStats stats = streamer->receiveStats(0);
    // Nearly every cycle's share of the 6000 packets a second that carry data.
    EXPECT_GT(stats.counters.dataPackets, 5000 * timing.busTimeNs / SimClock::kNsPerSecond);
    EXPECT_EQ(stats.counters.rejected, 0u);
    EXPECT_EQ(stats.counters.dbcErrors, 0u);
    EXPECT_EQ(stats.counters.sytErrors, 0u);
    // The host's presentation times keep their place on the device's frames.
    EXPECT_LE(stats.phase.max - stats.phase.min, 3072);
}

INSTANTIATE_TEST_SUITE_P(Ppm, TimingE2ETest,
                         ::testing::Values(Timing{"Nominal", 0.0, kMinuteNs},
                                           Timing{"Fast100ppm", 100.0, 10 * kMinuteNs},
                                           Timing{"Slow100ppm", -100.0, 10 * kMinuteNs}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, HostSendsThreeDataPacketsInEveryFourCyclesAt48k) {
    auto device = machine->addDefaultInterface();
    auto streamer = machine->findStreamer(device->guid());
    ASSERT_TRUE(waitReady(1));
    ASSERT_TRUE(eventually([] { return inLoop([] { return gpMUVVESK->timingLocked(); }); }));
    SimClock::sleepFor(200 * 1000000ull);
    auto packets = streamer->lastReceived(0);
    ASSERT_EQ(packets.size(), 16u);
    int data = 0;
    for (const auto& p : packets) data += p.payload.size() > 8;
    EXPECT_EQ(data, 12);
}

}  // namespace
