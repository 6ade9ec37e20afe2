/*
 * Checks a simulated device's isochronous streamer cycle by cycle. A test host writes channel
 * numbers and the enable switch to the device over the bus, the executor then steps a given number
 * of cycles, and a recorder or a fixed talker on the isochronous bus plays the other end. Settings
 * have to be written before the cycles that should show their effect, since the streams advance as
 * cycles are run. Tests that need another configuration swap the fixture's device for one with the
 * same GUID and put the first back afterwards.
 */
#include "VeskStreamer.h"

#include "IsochTestSupport.h"

namespace platform::sim {
namespace {

constexpr uint64_t kHostGuid = 0x0000AA0000000001ull;
constexpr uint32_t kNone = 0xFFFFFFFF;

class VeskStreamerTest : public test::ManualClockTest {
protected:
    void SetUp() override { bus->addDevice(device); }
    void run(uint64_t n) { runCycles(executor, n); }
    // The serial is 1 each time, so devices made here share a GUID and cannot be on the bus
    // together.
    static VeskDeviceConfig configAt(uint32_t rateIndex) {
        VeskDeviceConfig config = defaultVeskConfig(1);
        config.clock.word = vesk::clockWord(rateIndex, 12);
        return config;
    }

    // Members are initialised in the order declared: isoch needs the executor, and host needs the
    // bus and the device's GUID. The device joins the bus later, in SetUp().
    IsochExecutor executor;
    std::shared_ptr<IsochBus> isoch = std::make_shared<IsochBus>(executor);
    std::shared_ptr<FwBus> bus = std::make_shared<FwBus>(FwBusConfig{kHostGuid});
    std::shared_ptr<VeskDevice> device = VeskDevice::create(configAt(2));
    test::VeskHost host{*bus, device->guid()};
    test::PacketRecorder recorder;
};

TEST_F(VeskStreamerTest, TransmitsOnlyWhileEnabledAndOnlyOnTheWrittenChannel) {
    VeskStreamer streamer(isoch, bus, device);
    test::Joined joined(*isoch, &recorder);
    host.setTxChannel(0, 5);
    run(10);
    EXPECT_EQ(recorder.total(), 0u) << "not enabled";

    host.enable(true);
    run(10);
    EXPECT_EQ(recorder.on(5).size(), 10u);
    EXPECT_EQ(recorder.total(), 10u) << "entry 1 has no channel yet";

    recorder.clear();
    host.setTxChannel(0, 9);
    host.setTxChannel(1, 10);
    run(4);
    EXPECT_TRUE(recorder.on(5).empty());
    EXPECT_EQ(recorder.on(9).size(), 4u);
    EXPECT_EQ(recorder.on(10).size(), 4u);

    recorder.clear();
    host.setTxChannel(1, kNone);
    host.enable(false);
    run(4);
    EXPECT_EQ(recorder.total(), 0u);
    // The count belongs to the entry and carries over a change of channel: 10 packets on channel 5
    // and 4 on channel 9.
    EXPECT_EQ(streamer.packetsSent(0), 14u);
    EXPECT_EQ(streamer.packetsSent(1), 4u);
    EXPECT_THROW(streamer.packetsSent(2), std::out_of_range);
}

TEST_F(VeskStreamerTest, StopsWhenTheDeviceLeavesTheBus) {
    VeskStreamer streamer(isoch, bus, device);
    test::Joined joined(*isoch, &recorder);
    host.setTxChannel(0, 5);
    host.enable(true);
    run(2);
    bus->removeDevice(device->guid());
    run(3);
    EXPECT_EQ(recorder.on(5).size(), 2u);
}

TEST_F(VeskStreamerTest, UntilTheStartDelayHasPassedEachPacketIsTheCipHeaderOfAnEmptyAm824Packet) {
    struct Case {
        uint32_t rateIndex;
        // At the two highest rates an audio channel takes two quadlets of a block, so entry 0 has
        // 2 * 8 + 1 = 17.
        uint8_t dbs0, dbs1;  // entry 0: 8 audio + MIDI; entry 1: 8 audio
        uint8_t fdf;         // above 96 kHz: the code of half the rate
    };
    for (const Case& c : {Case{2, 9, 8, 2}, Case{4, 9, 8, 4}, Case{5, 17, 16, 3}, Case{6, 17, 16, 4}}) {
        SCOPED_TRACE("rate index " + std::to_string(c.rateIndex));
        auto other = VeskDevice::create(configAt(c.rateIndex));
        // The bus refuses a second device with the same GUID, so the fixture's device has to leave
        // first. The end of the pass puts it back for the next pass to remove.
        bus->removeDevice(device->guid());
        bus->addDevice(other);
        VeskStreamer streamer(isoch, bus, other);
        test::PacketRecorder heard;
        test::Joined joined(*isoch, &heard);
        test::VeskHost otherHost(*bus, other->guid());
        otherHost.setTxChannel(0, 1);
        otherHost.setTxChannel(1, 2);
        otherHost.enable(true);
        // The default delay of 10 ms makes 80 cycles of 125 microseconds.
        uint64_t delayCycles = other->config().stream.startDelayNs / kCycleNs;
        run(delayCycles);

        uint8_t sid = otherHost.nodeId() & 0x3F;
        for (auto [channel, dbs] : {std::pair<uint32_t, uint8_t>{1, c.dbs0}, {2, c.dbs1}}) {
            ASSERT_EQ(heard.on(channel).size(), delayCycles);
            for (const auto& h : heard.on(channel)) {
                EXPECT_EQ(isochLength(h.header), 8u);
                EXPECT_EQ(isochTag(h.header), 1u);
                EXPECT_EQ(isochSy(h.header), 0u);
                // No blocks follow this header: it holds the node number, the block size, a block
                // count still at 0 and an SYT of 0xFFFF, which gives no presentation time.
                EXPECT_EQ(h.payload, (std::vector<uint8_t>{sid, dbs, 0, 0, 0x90, c.fdf, 0xFF, 0xFF}));
            }
        }
        heard.clear();
        run(4);
        size_t data = 0;
        for (const auto& h : heard.on(1)) data += h.payload.size() > 8;
        EXPECT_GE(data, 2u) << "data once the delay has passed";
        bus->removeDevice(other->guid());
        bus->addDevice(device);
    }
}

TEST_F(VeskStreamerTest, DataFlowsOnlyWhileTheClockIsLocked) {
    for (bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        VeskDeviceConfig config = configAt(2);
        config.clock.locked = locked;
        config.stream.startDelayNs = 0;
        auto other = VeskDevice::create(config);
        bus->removeDevice(device->guid());
        bus->addDevice(other);
        VeskStreamer streamer(isoch, bus, other);
        test::VeskHost otherHost(*bus, other->guid());
        otherHost.setTxChannel(0, 1);
        otherHost.enable(true);
        run(16);
        VeskTxStats stats = streamer.transmitStats(0);
        EXPECT_EQ(stats.packets, 16u);
        // 48000 / 8 = 6000 data packets go into 8000 cycles, three in four; the 15 cycles after
        // the first make 11.25, so 11. Without lock the packets still go out, but none carries
        // data.
        EXPECT_EQ(stats.dataPackets, locked ? 11u : 0u) << "3 of 4 after the first cycle";
        bus->removeDevice(other->guid());
        bus->addDevice(device);
    }
}

TEST_F(VeskStreamerTest, ReceiversKeepWhatArrivesOnTheirChannelWhileEnabled) {
    VeskStreamer streamer(isoch, bus, device);
    test::FixedTalker talker(12, {0xAB, 0xCD, 0xEF, 0x01});
    test::Joined joined(*isoch, &talker);
    host.setRxChannel(1, 12);
    run(3);
    EXPECT_EQ(streamer.packetsReceived(1), 0u);

    host.enable(true);
    // Four packets more than the streamer keeps, so the oldest must be dropped while the counter
    // goes on.
    run(VeskStreamer::kKept + 4);
    EXPECT_EQ(streamer.packetsReceived(0), 0u);
    EXPECT_EQ(streamer.packetsReceived(1), VeskStreamer::kKept + 4);
    auto kept = streamer.lastReceived(1);
    ASSERT_EQ(kept.size(), VeskStreamer::kKept);
    EXPECT_EQ(kept.back().cycle, executor.lastCycle());
    for (size_t i = 0; i < kept.size(); ++i) {
        // The kept packets come from consecutive cycles, the first of them kKept - 1 cycles before
        // the last.
        EXPECT_EQ(kept[i].cycle, kept.back().cycle - (kept.size() - 1 - i)) << "oldest first";
        EXPECT_EQ(kept[i].header, isochHeader(4, 1, 12, 0));
        EXPECT_EQ(kept[i].payload, (std::vector<uint8_t>{0xAB, 0xCD, 0xEF, 0x01}));
    }

    host.enable(false);
    run(3);
    EXPECT_EQ(streamer.packetsReceived(1), VeskStreamer::kKept + 4);
}

}  // namespace
}  // namespace platform::sim
