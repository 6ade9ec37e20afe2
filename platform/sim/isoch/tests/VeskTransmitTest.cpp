// What the interface's transmitters send: blocking-mode AM824 packets on
// the device's sample clock.
#include <cmath>
#include <functional>

#include "VeskPeerTestSupport.h"

namespace platform::sim {
namespace {

using test::Decoded;

class VeskTransmitTest : public test::StreamingTest {
protected:
    // What transmitter entry 0 sends in the next `cycles` cycles.
    std::vector<Decoded> record(uint64_t cycles) {
        // The mask has one bit per channel, so the recorder hears entry 0 and not the other
        // transmitter. It lives for this call alone, which keeps packets sent during start() out
        // of the result.
        test::PacketRecorder recorder(1ull << kTxChannel[0]);
        test::Joined joined(*isoch, &recorder);
        run(cycles);
        return test::decode(recorder.on(kTxChannel[0]));
    }
    static bool isData(const Decoded& d) { return d.length > kCipHeaderBytes; }
    // The default signal of channel 0 counts frames.
    static uint64_t firstFrame(const Decoded& d) { return d.at(0, 0) & 0xFFFFFF; }
};

struct RateCase {
    uint32_t rateIndex;
    uint32_t blocks;  // per data packet
    uint32_t dbs;     // entry 0: 8 audio channels and MIDI
};

// The base fixture is already a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in Test a second time.
class VeskTransmitRateTest : public VeskTransmitTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(VeskTransmitRateTest, DataPacketsOfOneSytIntervalAreSpreadEvenlyOverTheCycles) {
    const RateCase& c = GetParam();
    attach(configAt(c.rateIndex));
    start();
    std::vector<Decoded> packets = record(8000);
    ASSERT_EQ(packets.size(), 8000u);

    uint32_t rate = veskRateHz(c.rateIndex);
    // At 48000 Hz this is 48000 / 8 / 8000 = 0.75. Two cycles then hold 1 or 2 data packets, four
    // hold exactly 3 and 8000 exactly 6000. At 44100 Hz it is about 0.689, and four cycles hold 2
    // or 3.
    double perCycle = double(rate) / veskSytInterval(rate) / 8000;  // data packets
    for (size_t window : {2, 4, 8000}) {
        SCOPED_TRACE("window of " + std::to_string(window) + " cycles");
        // The window slides by one packet at a time, so a burst or a gap shows wherever it starts;
        // the window of 8000 fits just once.
        for (size_t first = 0; first + window <= packets.size(); ++first) {
            size_t data = 0;
            for (size_t i = first; i < first + window; ++i) data += isData(packets[i]);
            EXPECT_GE(data, std::floor(window * perCycle)) << "from packet " << first;
            EXPECT_LE(data, std::ceil(window * perCycle)) << "from packet " << first;
        }
    }
    for (const Decoded& d : packets) {
        // The block size is stated in packets without data too.
        EXPECT_EQ(d.cip.dbs, c.dbs);
        if (isData(d)) {
            // With 8 blocks of 9 quadlets this is 8 + 4 * 8 * 9 = 296 bytes.
            EXPECT_EQ(d.length, kCipHeaderBytes + 4 * c.blocks * c.dbs);
        } else {
            EXPECT_EQ(d.cip.syt, kNoSyt);
        }
    }
}

TEST_P(VeskTransmitRateTest, TheDbcRunsAndEachSytPresentsTheFirstFrameAheadOfItsCycle) {
    const RateCase& c = GetParam();
    attach(configAt(c.rateIndex));
    start();
    std::vector<Decoded> packets = record(2000);
    // Taken after the recording, yet good for all of it: the rate is not changed during the run,
    // so a frame number gives the same tick before and after.
    VeskSampleClock clock = streamer->sampleClock();
    uint64_t lastTick = 0;
    uint64_t lastFrame = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Decoded& d = packets[i];
        if (i > 0) {
            const Decoded& before = packets[i - 1];
            // The count names the packet's first block and has eight bits: after 250 with 8 blocks
            // comes 258 - 256 = 2. The cast does the same wrap, and a packet without blocks leaves
            // the count as it is.
            EXPECT_EQ(d.cip.dbc, uint8_t(before.cip.dbc + before.blocks())) << "cycle " << d.cycle;
        }
        if (!isData(d)) continue;
        uint64_t tick = test::presentation(d);
        // The frame number is read from a 24-bit sample. These 2000 cycles are a quarter of a
        // second, at most 48000 frames, little against the 16777216 at which it would wrap.
        uint64_t frame = firstFrame(d);
        EXPECT_EQ(tick, clock.frameTick(frame) + VeskTxPacketBuilder::kTransferDelayTicks);
        // Both ticks are made signed before the subtraction; unsigned, an SYT that came too late
        // would turn into a huge lead instead of a negative one.
        int64_t lead = int64_t(tick) - int64_t(cycleStartTick(d.cycle));
        EXPECT_GE(lead, 0) << "cycle " << d.cycle;
        EXPECT_LE(lead, VeskReceiver::kMaxLeadTicks) << "cycle " << d.cycle;
        // Zero means no data packet has been seen yet, so the first has nothing to be compared
        // with.
        if (lastTick) {
            EXPECT_GT(tick, lastTick);
            EXPECT_EQ(frame, lastFrame + veskSytInterval(veskRateHz(c.rateIndex)));
        }
        lastTick = tick;
        lastFrame = frame;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, VeskTransmitRateTest,
                         ::testing::Values(RateCase{0, 8, 9}, RateCase{1, 8, 9}, RateCase{2, 8, 9},
                                           RateCase{4, 16, 9}, RateCase{5, 16, 17}, RateCase{6, 16, 17}),
                         [](const auto& info) { return "Rate" + std::to_string(info.param.rateIndex); });

TEST_F(VeskTransmitTest, JitterMovesEachSytWithinItsBoundAndKeepsItAhead) {
    VeskDeviceConfig config = configAt(0);  // 32 kHz: the least room before the cycle
    config.stream.sytJitterNs = kMaxSytJitterNs;
    attach(config);
    start();
    std::vector<Decoded> packets = record(2000);
    VeskSampleClock clock = streamer->sampleClock();
    // The bound in ticks: 40000 ns * 3072 / 125000 = 983. The product comes first, as 40000 /
    // 125000 in whole numbers would be 0.
    const int64_t bound = kMaxSytJitterNs * int64_t(kTicksPerCycle) / int64_t(kCycleNs);
    int64_t low = 0, high = 0;
    for (const Decoded& d : packets) {
        if (!isData(d)) continue;
        int64_t tick = int64_t(test::presentation(d));
        int64_t ideal = int64_t(clock.frameTick(firstFrame(d))) + VeskTxPacketBuilder::kTransferDelayTicks;
        int64_t moved = tick - ideal;
        low = std::min(low, moved);
        high = std::max(high, moved);
        EXPECT_GE(tick, int64_t(cycleStartTick(d.cycle)));
    }
    EXPECT_GE(low, -bound);
    EXPECT_LE(high, bound);
    // Together with the two checks above this proves movement both ways: if no value lay below
    // zero, high alone would have to exceed the bound, and likewise for low.
    EXPECT_GT(high - low, bound) << "spread over the bound";
}

// Channel c carries its signal at frame f in block f's quadlet c (above
// 96 kHz: block f / 2, quadlet 2c + f % 2); MIDI bytes go in the blocks of
// their port.
struct ContentCase {
    uint32_t rateIndex;
    uint32_t midiPerQuadlet;
};

class VeskTransmitContentTest : public VeskTransmitTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(VeskTransmitContentTest, BlocksCarryEachChannelsSignalAndTheQueuedMidi) {
    const ContentCase& c = GetParam();
    attach(configAt(c.rateIndex));
    const std::vector<uint8_t> midi = {0x90, 0x3C, 0x7F, 0x80, 0x3C, 0x00, 0xF8};
    std::vector<VeskSignal> signals;
    // Channel 0 has to keep its default signal, because firstFrame() reads the frame number from
    // it. Channels 3 and 5 are replaced to show that a signal reaches its own channel and no
    // other.
    for (uint32_t ch = 0; ch < 8; ++ch) signals.push_back(defaultVeskSignal(ch));
    signals[3] = VeskSignal::sine(997, 0x400000);
    signals[5] = VeskSignal::silence();
    streamer->setSignal(0, 3, signals[3]);
    streamer->setSignal(0, 5, signals[5]);
    streamer->setMidiBytesPerQuadlet(0, c.midiPerQuadlet);
    start();
    // Queued after start() and right before recording: bytes queued earlier could leave in packets
    // that the recorder does not hear.
    streamer->queueMidi(0, 0, midi);
    std::vector<Decoded> packets = record(200);

    const uint32_t rate = veskRateHz(c.rateIndex);
    const uint32_t perBlock = rate > 96000 ? 2 : 1;
    std::vector<uint8_t> heard;
    for (const Decoded& d : packets) {
        if (!isData(d)) continue;
        uint64_t first = firstFrame(d);
        for (uint32_t b = 0; b < d.blocks(); ++b) {
            for (uint32_t ch = 0; ch < 8; ++ch) {
                for (uint32_t j = 0; j < perBlock; ++j) {
                    uint32_t q = d.at(b, ch * perBlock + j);
                    // At two frames per block, channel 3 in block 5 with j = 1 is quadlet 3 * 2 +
                    // 1 = 7 and frame first + 11.
                    uint64_t frame = first + b * perBlock + j;
                    ASSERT_EQ(q >> 24, kAudioLabel);
                    ASSERT_EQ(audioSample(q), signals[ch].sample(frame, rate))
                        << "channel " << ch << " frame " << frame;
                }
            }
            // The MIDI quadlet follows the audio ones: index 8 with one frame per block, 16 with
            // two.
            uint32_t m = d.at(b, 8 * perBlock);
            // The low two bits of the label tell how many of the three bytes below it are in use;
            // a label of 0x81 means one.
            uint32_t count = m >> 24 & 3;
            ASSERT_EQ(m >> 24 & ~3u, kMidiLabel);
            ASSERT_LE(count, c.midiPerQuadlet);
            if (count) {
                // Eight ports take turns by block number modulo 8, counted from the DBC and not
                // from the start of the packet.
                EXPECT_EQ((d.cip.dbc + b) % 8, 0u) << "bytes only in blocks of port 0";
            }
            // The first byte sits right below the label: i = 0 shifts by 16, i = 1 by 8 and i = 2
            // by 0.
            for (uint32_t i = 0; i < count; ++i) heard.push_back(uint8_t(m >> (16 - 8 * i)));
        }
    }
    EXPECT_EQ(heard, midi);
    EXPECT_EQ(streamer->transmitStats(0).midiBytes, midi.size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, VeskTransmitContentTest,
                         ::testing::Values(ContentCase{2, 1}, ContentCase{6, 3}),
                         [](const auto& info) { return "Rate" + std::to_string(info.param.rateIndex); });

// A clock offset changes the data packets per second in proportion.
struct OffsetCase {
    double ppm;
    bool inConfig;  // else set through the streamer
};

class VeskClockOffsetTest : public VeskTransmitTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(VeskClockOffsetTest, ChangesTheDataPacketRateOverALongRun) {
    const OffsetCase& c = GetParam();
    VeskDeviceConfig config = configAt(2);
    if (c.inConfig) config.stream.ppm = c.ppm;
    attach(config);
    if (!c.inConfig) streamer->setClockOffset(c.ppm);
    start();
    // Counted from here because start() has already sent packets.
    uint64_t before = streamer->transmitStats(0).dataPackets;
    run(10 * 8000);
    // Ten seconds at 48000 Hz make 60000 data packets. An offset of 100 ppm adds 6 and one of -100
    // takes 6 away, well clear of the tolerance of 1.
    double expected = 10 * 48000 / 8 * (1 + c.ppm * 1e-6);
    EXPECT_NEAR(double(streamer->transmitStats(0).dataPackets - before), expected, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Offsets, VeskClockOffsetTest,
                         ::testing::Values(OffsetCase{-100, true}, OffsetCase{0, true},
                                           OffsetCase{100, false}),
                         [](const auto& info) {
                             // Test names may hold letters, digits and underscores but no sign, so
                             // the sign is spelled out: Minus100Ppm, Plus0Ppm.
                             return std::string(info.param.ppm < 0 ? "Minus" : "Plus") +
                                    std::to_string(int(std::fabs(info.param.ppm))) + "Ppm";
                         });

// A field fault changes the next `count` packets (data packets only for
// an oversize one) and no other.
struct FaultCase {
    const char* name;
    VeskTxFault fault;
    // Reads from a packet the one value that the fault spoils. For the oversize case this is the
    // length: 584 = 8 + 4 * 16 * 9, which is 16 blocks in place of 8.
    std::function<uint32_t(const Decoded&)> field;
    uint32_t normal, faulty;
    bool dataOnly;
};

class VeskTransmitFaultTest : public VeskTransmitTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(VeskTransmitFaultTest, SpoilsTheNextPacketsAndNoMore) {
    const FaultCase& c = GetParam();
    attach(configAt(2));
    start();
    streamer->injectFault(0, c.fault, 3);
    std::vector<Decoded> packets = record(16);
    uint32_t spoiled = 0;
    for (const Decoded& d : packets) {
        // Packets without data neither show an oversize fault nor use one up, so they do not count
        // towards the three.
        if (c.dataOnly && !isData(d)) continue;
        bool due = spoiled < 3;
        EXPECT_EQ(c.field(d), due ? c.faulty : c.normal) << "cycle " << d.cycle;
        spoiled += due;
    }
    // Makes sure that the recording held three packets to spoil; the loop alone would also pass
    // with fewer.
    EXPECT_EQ(spoiled, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, VeskTransmitFaultTest,
    ::testing::Values(
        FaultCase{"Fmt", VeskTxFault::BadFmt, [](const Decoded& d) { return d.cip.fmtByte; }, 0x90, 0x91,
                  false},
        FaultCase{"Fdf", VeskTxFault::BadFdf, [](const Decoded& d) { return d.cip.fdf; }, 2, 3, false},
        FaultCase{"Dbs", VeskTxFault::BadDbs, [](const Decoded& d) { return d.cip.dbs; }, 9, 8, false},
        FaultCase{"Oversize", VeskTxFault::Oversize, [](const Decoded& d) { return d.length; }, 296, 584,
                  true}),
    [](const auto& info) { return info.param.name; });

TEST_F(VeskTransmitTest, ADbcGapSkipsAheadOnceAndTheCountRunsOnFromThere) {
    attach(configAt(2));
    start();
    VeskSentPacket last = streamer->lastSent(0).back();
    // For this fault the last argument is the size of the gap, not a number of packets. After a
    // packet with count 248 and 8 blocks the next would be 256 + 5 = 261, which wraps to 5.
    streamer->injectFault(0, VeskTxFault::DbcGap, 5);
    std::vector<Decoded> packets = record(16);
    EXPECT_EQ(packets[0].cip.dbc, uint8_t(last.dbc + last.blocks + 5));
    for (size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].cip.dbc, uint8_t(packets[i - 1].cip.dbc + packets[i - 1].blocks()));
    }
}

TEST_F(VeskTransmitTest, SettingsOutOfRangeAreRefusedWithTheReason) {
    attach(configAt(2));
    EXPECT_THROW(streamer->setClockOffset(1000.5), std::invalid_argument);
    // NaN compares false with every number, so a plain test for too large or too small would let
    // it through.
    EXPECT_THROW(streamer->setClockOffset(NAN), std::invalid_argument);
    EXPECT_THROW(streamer->setSytJitter(kMaxSytJitterNs + 1), std::invalid_argument);
    EXPECT_THROW(streamer->setSignal(0, 8, VeskSignal::silence()), std::out_of_range);
    EXPECT_THROW(streamer->setSignal(2, 0, VeskSignal::silence()), std::out_of_range);
    // One more than 0x7FFFFF, the largest positive sample of 24 bits.
    EXPECT_THROW(VeskSignal::sine(100, 0x800000), std::invalid_argument);
    EXPECT_THROW(streamer->queueMidi(0, 1, {0xF8}), std::out_of_range) << "entry 0 has one port";
    EXPECT_THROW(streamer->queueMidi(1, 0, {0xF8}), std::out_of_range) << "entry 1 has none";
    EXPECT_THROW(streamer->setMidiBytesPerQuadlet(0, 4), std::invalid_argument);
    EXPECT_THROW(streamer->setLoopback({2, 0, 0}), std::invalid_argument);
    EXPECT_THROW(streamer->setLoopback({0, 0, kMaxLoopbackDelayFrames + 1}), std::invalid_argument);
    EXPECT_THROW(streamer->injectFault(2, VeskTxFault::BadFmt), std::out_of_range);
    EXPECT_THROW(streamer->receivedMidi(0, 8), std::out_of_range);
    // start() was never called, so the clock has no rate, and none of the refused calls gave it
    // one.
    EXPECT_EQ(streamer->sampleClock().rateHz(), 0u) << "nothing changed; not yet running";
}

}  // namespace
}  // namespace platform::sim
