// Isochronous streams: ring sizes, allocation and what the interfaces are
// told, the packet programs, and start and stop with their callbacks.
#include "DriverTestSupport.h"

#include "VeskDeviceConfig.h"
#include "VeskRegisters.h"

#include <libkern/OSByteOrder.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

using platform::KernelLog;
using namespace ytar::vesk;
namespace sim = platform::sim;

// Calls ComputeIsochBufferParams directly, with no interface or bus, and compares every field it
// checks with a table.
TEST(IsochBufferParams, FollowRateAndMode) {
    struct Row {
        UInt32 rate, mode, groups, packets, offset;
    };
    // The group count follows the rate: 100 up to 48000, 50 at 88200 and 96000, 25 at 176400 and
    // above. The packet count follows the mode: 10, 12, 14 and 14 for modes 0 to 3, so modes 2 and
    // 3 differ only in the offset (16 against 20 at 48000). The 48001 row pins the edges: one
    // above 48000 already halves the groups to 50, yet the offset is still 10, where 88200 in the
    // same mode has 12.
    const Row rows[] = {
        {32000, 0, 100, 10, 10},  {44100, 1, 100, 12, 14},  {48000, 2, 100, 14, 16},
        {48000, 3, 100, 14, 20},  {88200, 0, 50, 10, 12},   {96000, 3, 50, 14, 22},
        {176400, 1, 25, 12, 18},  {192000, 3, 25, 14, 24},  {48001, 0, 50, 10, 10},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rate << " mode " << r.mode);
        VESK_ISOCH_BUFFER_PARAMS p = ComputeIsochBufferParams(r.rate, r.mode);
        // Each row has a single value for both directions, so send and receive must come out
        // equal.
        EXPECT_EQ(p.sendGroupsPerRing, r.groups);
        EXPECT_EQ(p.receiveGroupsPerRing, r.groups);
        EXPECT_EQ(p.sendPacketsPerGroup, r.packets);
        EXPECT_EQ(p.receivePacketsPerGroup, r.packets);
        EXPECT_EQ(p.inputSampleOffset, r.offset);
        EXPECT_EQ(p.outputSampleOffset, r.offset);
    }
}

}  // namespace

namespace {

class StreamsTest : public DriverTest {
protected:
    struct Counts {
        UInt32 send, receive;
    };
    // Both counts are taken in one inLoop call and returned by value as a pair.
    static Counts counts() {
        return inLoop([] { return Counts{gpMUVVESK->sendStreamCount(), gpMUVVESK->receiveStreamCount()}; });
    }
    using Devices = std::vector<std::shared_ptr<sim::VeskDevice>>;

    // The state a control client is given for the device.
    static UInt32 reportedState(UInt64 guid) {
        // The device is looked up by GUID, not by slot, so the answer does not depend on the order
        // of arrival. A GUID that is not in the list gives DEVICE_STATE_REMOVED, the same as a
        // device listed in that state.
        return inLoop([guid] {
            ioctl::BUS_CONFIG config;
            gpMUVVESK->GetConfigInfo(&config);
            for (const DEVICE_INFO& d : config.devices)
                if (d.guid64 == guid) return d.state;
            return UInt32(DEVICE_STATE_REMOVED);
        });
    }
    static UInt32 streamsOf(UInt64 guid) {
        // The capture is evaluated before inLoop is called, so slotOf runs outside the lambda.
        // Each comparison adds 1 for a stream of that slot, over both directions.
        return inLoop([slot = UInt32(slotOf(guid))] {
            UInt32 n = 0;
            for (UInt32 i = 0; i < gpMUVVESK->sendStreamCount(); ++i) n += gpMUVVESK->sendStream(i).deviceSlot == slot;
            for (UInt32 i = 0; i < gpMUVVESK->receiveStreamCount(); ++i) n += gpMUVVESK->receiveStream(i).deviceSlot == slot;
            return n;
        });
    }
    // The configuration is read first and written back with one field changed, so that the other
    // settings keep their values. The new rate takes effect through a restart, which callers have
    // to wait for themselves.
    static void setRateIndex(UInt32 index) {
        inLoop([index] {
            ioctl::BUS_CONFIG config;
            gpMUVVESK->GetConfigInfo(&config);
            config.rateIndex = index;
            gpMUVVESK->SetConfigInfo(&config);
            return 0;
        });
    }
    // Active, with a stream for every entry, enabled, and on a channel each.
    static void expectStreaming(const sim::VeskDevice& device) {
        SCOPED_TRACE(testing::Message() << "streaming device " << std::hex << device.guid());
        const auto& config = device.config();
        EXPECT_EQ(reportedState(device.guid()), DEVICE_STATE_ACTIVE);
        // The interface's transmitters are the host's receive streams and its receivers the host's
        // send streams. A default interface has two of each, so 4 streams are expected.
        EXPECT_EQ(streamsOf(device.guid()), config.transmitters.entries.size() + config.receivers.entries.size());
        EXPECT_EQ(device.enable(), 1u);
        // Isochronous channels run from 0 to 63. An entry without one reads 0xFFFFFFFF, so this
        // bound also catches an entry that was never given a channel.
        for (uint32_t e = 0; e < config.transmitters.entries.size(); ++e) EXPECT_LT(device.txChannel(e), 64u);
        for (uint32_t e = 0; e < config.receivers.entries.size(); ++e) EXPECT_LT(device.rxChannel(e), 64u);
    }
    // Told it could not have the bus resources: no stream, not enabled, and
    // none of its entries holds a channel.
    static void expectLeftOut(const sim::VeskDevice& device) {
        SCOPED_TRACE(testing::Message() << "device left out " << std::hex << device.guid());
        const auto& config = device.config();
        EXPECT_EQ(reportedState(device.guid()), DEVICE_STATE_NO_BUS_RESOURCES);
        // Nothing may remain of a partly successful allocation: streams that did get bandwidth
        // before the refusal must be gone too.
        EXPECT_EQ(streamsOf(device.guid()), 0u);
        EXPECT_EQ(device.enable(), 0u);
        for (uint32_t e = 0; e < config.transmitters.entries.size(); ++e) EXPECT_EQ(device.txChannel(e), 0xFFFFFFFFu);
        for (uint32_t e = 0; e < config.receivers.entries.size(); ++e) EXPECT_EQ(device.rxChannel(e), 0xFFFFFFFFu);
    }
    static sim::VeskEntry entry(uint32_t audio, uint32_t midi) {
        sim::VeskEntry e;
        e.audioChannels = audio;
        e.midiPorts = midi;
        // Only the first eight channels get names: entry(16, 0) has 16 channels and 8 names,
        // entry(0, 0) has none.
        for (uint32_t i = 0; i < std::min<uint32_t>(audio, 8); ++i) e.names.push_back("Ch " + std::to_string(i + 1));
        return e;
    }
};

TEST_F(StreamsTest, AllocationTellsTheInterfaceAndReleaseTakesItBack) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    ASSERT_EQ(counts().send, 2u);
    ASSERT_EQ(counts().receive, 2u);
    EXPECT_EQ(device->enable(), 1u);
    // Two channels from each direction go into the set. A size of 4 afterwards shows that no
    // channel was handed out twice.
    std::set<uint32_t> channels;
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_LT(device->rxChannel(i), 64u);
        EXPECT_EQ(device->rxSequenceStart(i), 0u);
        EXPECT_LT(device->txChannel(i), 64u);
        EXPECT_EQ(device->txSpeed(i), uint32_t(kFWSpeed400MBit));
        channels.insert(device->rxChannel(i));
        channels.insert(device->txChannel(i));
    }
    EXPECT_EQ(channels.size(), 4u);
    EXPECT_EQ(inLoop([] { return gpMUVVESK->timingReferenceStream(); }), 0u);

    // Disabling the device stops its streams and hands the channels back.
    ioctl::DEVICE_SET_STATE request{DEVICE_STATE_DISABLED, 0};
    inLoop([&] { return gpMUVVESK->SetDeviceState(&request); });
    // The driver's state and the interface's own enable register are polled together, since the
    // request can return before both have changed.
    ASSERT_TRUE(eventually([&] { return stateOf(0) == DEVICE_STATE_DISABLED && device->enable() == 0; }));
    // A disabled interface is still present, so the expected device count stays 1.
    ASSERT_TRUE(waitReady(1));
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(device->rxChannel(i), 0xFFFFFFFFu);
        EXPECT_EQ(device->txChannel(i), 0xFFFFFFFFu);
        EXPECT_EQ(device->txSpeed(i), 0u);
    }
    EXPECT_EQ(counts().send, 0u);
}

TEST_F(StreamsTest, InterfaceAndHostExchangeOnePacketPerCycle) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    auto streamer = machine->findStreamer(device->guid());
    // Waiting for more than 64 packets lets the stream get going before the kept packets are
    // compared.
    ASSERT_TRUE(eventually([&] { return streamer->packetsReceived(0) > 64; }));
    auto packets = streamer->lastReceived(0);
    ASSERT_EQ(packets.size(), sim::VeskStreamer::kKept);
    // A step of exactly 1 rules out both a skipped cycle, which would give 2, and two packets in
    // one cycle, which would give 0.
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i].cycle, packets[i - 1].cycle + 1);
    // This covers the other direction: the host has to accept what the interface sends on receive
    // stream 0.
    ASSERT_TRUE(eventually([] {
        return inLoop([] { return AtomicLoad(gpMUVVESK->receiveStream(0).packetsValid); }) == 1;
    }));
}

// The host's MIDI slots carry the empty quadlet while its rings are empty,
// and a byte once a client puts one in a ring.
TEST_F(StreamsTest, SentMidiSlotsAreEmptyUntilAClientQueuesAByte) {
    auto config = sim::defaultVeskConfig(1);
    config.receivers.entries = {entry(2, 1)};
    auto device = machine->addInterface(config);
    ASSERT_TRUE(waitReady(1));
    auto streamer = machine->findStreamer(device->guid());
    ASSERT_TRUE(eventually([&] { return streamer->receiveStats(0).counters.dataPackets > 64; }));
    constexpr size_t kBlockBytes = 3 * 4;  // two channels and the MIDI slot
    size_t slots = 0;
    for (const auto& packet : streamer->lastReceived(0)) {
        // Starts behind the CIP header and the two audio quadlets, then moves on by one block.
        // With a header of H bytes the MIDI slots are at H + 8, H + 20, H + 32 and so on. A packet
        // that holds only the header gives no slot.
        for (size_t at = vesk::kCipHeaderBytes + 2 * 4; at + 4 <= packet.payload.size(); at += kBlockBytes) {
            // The quadlet is copied out because a byte vector promises no 4-byte alignment at this
            // offset, and swapped because the bus carries it big-endian.
            UInt32 big;
            std::memcpy(&big, &packet.payload[at], 4);
            EXPECT_EQ(OSSwapBigToHostInt32(big), vesk::kAm824NoMidi) << "cycle " << packet.cycle;
            ++slots;
        }
    }
    // Without this the loop above would also pass if the kept packets held no data blocks at all.
    EXPECT_GT(slots, 0u);

    DEVICE_MIDI_BUFFER* ring = inLoop([] { return gpMUVVESK->sendStream(0).midiRings[0]; });
    ASSERT_NE(ring, nullptr);
    ring->bytes[0] = 0x90;
    ring->times[0] = 0;  // now
    // The index is stored last: once the sender sees 1, the byte and its time are already in
    // place.
    AtomicStore(ring->writeIndex, 1u);
    EXPECT_TRUE(eventually([&] { return streamer->receivedMidi(0, 0) == std::vector<uint8_t>{0x90}; }));
}

TEST_F(StreamsTest, DeviceCountsAreCheckedBeforeStreamsAreBuilt) {
    auto config = sim::defaultVeskConfig(1);
    // The first entry has nothing to carry. The second needs 8 blocks of 64 quadlets, 2048 bytes,
    // plus 8 of CIP header: the 2056 of the log line.
    config.transmitters.entries = {entry(0, 0), entry(64, 0)};
    // The ports are handed out in stream order against a device limit of 16. Entry 0 reports 12
    // and is cut to 8, entry 1 gets its 6 (14 so far), entry 2 only the 2 that are left, and entry
    // 3 none.
    config.receivers.entries = {entry(2, 8), entry(2, 6), entry(2, 6), entry(2, 6)};
    config.faults.report.rxEntries = {{std::nullopt, 12}};  // more than a stream carries
    machine->addInterface(config);
    ASSERT_TRUE(waitReady(1));
    EXPECT_TRUE(KernelLog::contains("MUVVESK: Receive Stream 0 has no channels, device 0 entry 0 skipped"));
    EXPECT_TRUE(KernelLog::contains("packets of 2056 bytes exceed the bus speed, device 0 entry 1 skipped"));
    EXPECT_TRUE(KernelLog::contains("MUVVESK: Send Stream 0 MIDI ports (12) exceeded limit (8)"));
    EXPECT_TRUE(KernelLog::contains("MUVVESK: Send Stream 2 MIDI ports exceeded device limit (16)"));
    EXPECT_TRUE(KernelLog::contains("MUVVESK: Send Stream 3 MIDI ports exceeded device limit (16)"));
    struct Rings {
        int perStream[4];
        UInt32 receive;
    };
    Rings rings = inLoop([] {
        Rings r{};
        // A port that was granted has a ring and the others are null, so counting the rings gives
        // the ports granted to each stream.
        for (unsigned s = 0; s < 4; ++s)
            for (auto* ring : gpMUVVESK->sendStream(s).midiRings) r.perStream[s] += ring != nullptr;
        r.receive = gpMUVVESK->receiveStreamCount();
        return r;
    });
    EXPECT_EQ(rings.perStream[0], 8);
    EXPECT_EQ(rings.perStream[1], 6);
    EXPECT_EQ(rings.perStream[2], 2);
    EXPECT_EQ(rings.perStream[3], 0);
    // Both transmitter entries were skipped, so the host receives nothing, while the send streams
    // are still built.
    EXPECT_EQ(rings.receive, 0u);
}

TEST_F(StreamsTest, NoMoreThanEightStreamsEachWay) {
    // Three interfaces with four receivers each ask for 12 send streams: 8 are built and 4
    // refused.
    for (uint32_t serial = 1; serial <= 3; ++serial) {
        auto config = sim::defaultVeskConfig(serial);
        config.receivers.entries.assign(4, entry(2, 0));
        machine->addInterface(config);
    }
    ASSERT_TRUE(waitReady(3));
    EXPECT_EQ(counts().send, 8u);
    auto lines = KernelLog::lines();
    // At least 4 rather than exactly 4, since an allocation that runs again may log its refusals
    // again.
    EXPECT_GE(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                  return l.find("refused, no more than 8 streams") != std::string::npos;
              }),
              4);
}

TEST_F(StreamsTest, ADeviceTheBusRefusesIsLeftOutWhole) {
    // Each 16-channel stream takes about an eighth of a cycle: the eighth fails.
    Devices devices;
    for (uint32_t serial = 1; serial <= 2; ++serial) {
        auto config = sim::defaultVeskConfig(serial);
        config.transmitters.entries.assign(2, entry(16, 0));
        config.receivers.entries.assign(2, entry(16, 0));
        devices.push_back(machine->addInterface(config));
    }
    // Lets the bus resets of both arrivals reach the driver before the test waits for it to be
    // ready.
    machine->bus(0).settle();
    ASSERT_TRUE(waitReady(2));
    EXPECT_TRUE(KernelLog::contains("MUVVESK: Unable to allocate Recv Isoch. channel, error = "));
    // Both arrive at one instant of bus time: either may have taken slot 0.
    EXPECT_TRUE(KernelLog::contains("MUVVESK: device " + std::to_string(slotOf(devices[1]->guid())) +
                                    " could not allocate bus resources, left out of streaming"));
    expectStreaming(*devices[0]);
    expectLeftOut(*devices[1]);
    // Seven streams would fit, but only the first interface's four remain: the second gives back
    // those it had already been granted.
    EXPECT_EQ(counts().send + counts().receive, 4u);
}

TEST_F(StreamsTest, ADeviceLeftOutStreamsOnceAnotherIsRemoved) {
    Devices devices;
    for (int i = 0; i < 4; ++i) devices.push_back(machine->addDefaultInterface());
    machine->bus(0).settle();
    ASSERT_TRUE(waitReady(4));
    // Four default interfaces need 8 streams each way, which is just within the stream limit. The
    // log line shows that it was bandwidth that ran out.
    EXPECT_TRUE(KernelLog::contains("(bus bandwidth exceeded)"));
    for (int i = 0; i < 3; ++i) expectStreaming(*devices[i]);
    expectLeftOut(*devices[3]);

    machine->removeInterface(devices[0]->guid());
    machine->bus(0).settle();
    // A finished restart does not tell whether the fourth interface got its bandwidth, so its
    // state is polled as well.
    ASSERT_TRUE(eventually([&] { return restartDone(3) && reportedState(devices[3]->guid()) == DEVICE_STATE_ACTIVE; }));
    for (int i = 1; i < 4; ++i) expectStreaming(*devices[i]);
}

TEST_F(StreamsTest, ADeviceLeftOutStreamsOnceTheRateIsLowered) {
    Devices devices = {machine->addDefaultInterface(), machine->addDefaultInterface()};
    machine->bus(0).settle();
    ASSERT_TRUE(waitReady(2));
    setRateIndex(4);  // 96 kHz: seven of the eight streams fit
    ASSERT_TRUE(eventually([&] { return restartDone(2) && reportedState(devices[1]->guid()) == DEVICE_STATE_NO_BUS_RESOURCES; }));
    expectStreaming(*devices[0]);
    expectLeftOut(*devices[1]);

    // The interface stayed plugged in while it was left out. The restart after the rate change
    // must try it again without a new arrival.
    setRateIndex(2);
    ASSERT_TRUE(eventually([&] { return restartDone(2) && reportedState(devices[1]->guid()) == DEVICE_STATE_ACTIVE; }));
    for (const auto& d : devices) expectStreaming(*d);
}

TEST_F(StreamsTest, PacketSlotsNeverCrossAPage) {
    auto config = sim::defaultVeskConfig(1);
    // By this sum a slot takes 484 bytes. Eight of them fill 3872 bytes of a 4096-byte page, and a
    // ninth laid directly behind would run to 4356, across the boundary.
    config.transmitters.entries = {entry(13, 1)};  // 8 x 14 x 4 + 36: slots that straddle
    config.receivers.entries = {entry(13, 1)};
    machine->addInterface(config);
    ASSERT_TRUE(waitReady(1));
    auto crossings = inLoop([] {
        int crossed = 0;
        for (const auto* s : {&gpMUVVESK->sendStream(0), &gpMUVVESK->receiveStream(0)}) {
            for (UInt32 i = 0; i < s->packetCount; ++i) {
                // A send packet's own slot; its DCL may point elsewhere.
                auto start = reinterpret_cast<uintptr_t>(
                    s->dataBufferAddresses ? s->dataBufferAddresses[i] : s->packets[i].buffer);
                // Compares the pages of the slot's first and last byte. The -1 matters for a slot
                // that ends exactly at a page's end: 484 bytes from 3612 have their last byte at
                // 4095 and do not cross.
                crossed += start / 4096 != (start + s->packets[i].size - 1) / 4096;
                // A slot that starts below the aligned base is added to the same count, so a
                // failure can mean either.
                crossed += start < reinterpret_cast<uintptr_t>(s->alignedBase);
            }
        }
        return crossed;
    });
    EXPECT_EQ(crossings, 0);
}

TEST_F(StreamsTest, ALostCallbackIsCountedAndTheNextGroupServed) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    // The counter has to start at 0, or the wait below would pass without the fault.
    EXPECT_EQ(inLoop([] { return gpMUVVESK->errorCounter(0); }), 0u);
    // The channel on which the interface's entry 0 receives is one the host sends on, so the fault
    // hits a send stream's callbacks.
    machine->isochBus(0)->addCallbackFault({int(device->rxChannel(0)), 1, 0, true});
    ASSERT_TRUE(eventually([] { return inLoop([] { return gpMUVVESK->errorCounter(0); }) > 0; }));
    // The expected group was served in place of the one called: the ring
    // position moves on by one group per callback.
    UInt32 next = inLoop([] { return AtomicLoad(gpMUVVESK->sendStream(0).nextGroup); });
    // Tests for a different value, not a larger one, because a ring position starts over at the
    // end of the ring.
    ASSERT_TRUE(eventually([&] { return inLoop([] { return AtomicLoad(gpMUVVESK->sendStream(0).nextGroup); }) != next; }));
}

TEST_F(StreamsTest, StreamsStartAndStopManyTimes) {
    machine->addDefaultInterface();
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(2));
    for (int round = 0; round < 1000; ++round) {
        // Stop, allocate and start run in this order within one inLoop call: the old streams have
        // to give up their channels and bandwidth before new ones are requested.
        inLoop([] {
            gpMUVVESK->StopStreaming(true);
            gpMUVVESK->AllocateStreams();
            gpMUVVESK->StartStreams();
            return 0;
        });
    }
    // Each round takes 8 of the bus's 64 channels. If rounds kept theirs, the channels would run
    // out after a few rounds and the counts would fall short of 4.
    EXPECT_EQ(counts().send, 4u);
    EXPECT_EQ(counts().receive, 4u);
    inLoop([] {
        gpMUVVESK->StopStreaming(true);
        return 0;
    });
    // After the last stop this counter has to be back at 0, whatever the thousand rounds added to
    // it.
    EXPECT_EQ(AtomicLoad(gCACMUVVESK), 0);
    EXPECT_EQ(counts().send, 0u);
}

}  // namespace
