// Receive and transmit packet processing on synthetic groups: acceptance of
// each header field, DBC follow-up, samples into the engine buffer in both
// layouts, MIDI bytes into the rings, and the timing recovery's lock.
#include "DriverTestSupport.h"
#include "SyntheticStream.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using platform::KernelLog;
using namespace ytar::vesk;

constexpr UInt32 kPackets = kSyntheticGroupPackets;

class PacketProcessingTest : public DriverTest {
protected:
    // Processes one group on the work loop, as the driver's state is accessed elsewhere in these
    // tests. uptime is the time of the group's last packet; earlier packets are dated back from
    // it, 125000 ns apiece.
    void read(SyntheticStream& s, uint64_t uptime = 10000000000ull) {
        inLoop([&] {
            gpMUVVESK->ReadFirewireBuffers(&s.group, uptime);
            return 0;
        });
    }
};

TEST_F(PacketProcessingTest, EachHeaderFieldDecidesAcceptance) {
    struct Row {
        const char* what;
        UInt8 fmt, fdf;
        int dbs, length;
        bool accepted;
    };
    // -1 keeps the stream's own DBS or length. With 8 channels and MIDI a block has 9 quadlets, so
    // a DBS of 5 is a mismatch.
    const Row rows[] = {
        {"well formed", 0x90, 0xFF, -1, -1, true},
        {"FDF of the stream", 0x90, 2, -1, -1, true},
        {"another FMT", 0x81, 0xFF, -1, -1, false},
        {"another FDF", 0x90, 3, -1, -1, false},
        {"another DBS", 0x90, 0xFF, 5, -1, false},
        {"DBS 0", 0x90, 0xFF, 0, -1, false},
        {"shorter than a CIP header", 0x90, 0xFF, -1, 4, false},
        {"longer than the stream's packets", 0x90, 0xFF, -1, 2000, false},
    };
    for (const auto& row : rows) {
        SyntheticStream s(8, true, false);
        s.emptyGroup(0);
        // The row's header goes into the first and last packets, with emptyGroup's packets between
        // them. A rejected header must bring packetsValid to 0 in spite of those.
        s.packet(0, 0, 0xFFFF, 0, {}, row.fmt, row.fdf, row.dbs, row.length);
        s.packet(kPackets - 1, 0, 0xFFFF, 0, {}, row.fmt, row.fdf, row.dbs, row.length);
        KernelLog::clear();
        read(s);
        EXPECT_EQ(s.stream.packetsValid, row.accepted ? 1 : 0) << row.what;
        EXPECT_EQ(KernelLog::contains("MUVVESK: ReadFWBuffers (3): receive mismatch"), !row.accepted) << row.what;
    }
}

TEST_F(PacketProcessingTest, EmptyPacketsKeepTheDbcAndGapsAreCounted) {
    SyntheticStream s(2, false, false);
    s.emptyGroup(0x10);
    read(s);
    EXPECT_EQ(s.stream.expectedDBC, 0x10u);  // no data: unchanged, and no error on the first
    EXPECT_EQ(inLoop([] { return gpMUVVESK->errorCounter(2); }), 0u);

    // DBC advances by the 8 blocks of each packet, so packet 5 should carry 0x10 + 5 * 8 = 0x38.
    for (UInt32 i = 0; i < kPackets; ++i) s.packet(i, UInt8(0x10 + 8 * i), 0x1234, 8);
    s.packet(5, 0x60, 0x1234, 8);  // expected 0x38
    s.packet(6, 0x68, 0x1234, 8);  // in step with the jump
    KernelLog::clear();
    read(s);
    // Packet 5 jumps to 0x60, the first error. Packet 6 follows it with 0x68 and is accepted,
    // because the expectation was taken over from the received value. Packet 7 returns to 0x48
    // where 0x70 was expected, the second error. After that the count is back in step.
    EXPECT_EQ(inLoop([] { return gpMUVVESK->errorCounter(2); }), 2u);  // at the jump and back
    EXPECT_TRUE(KernelLog::contains("MUVVESK: ReadFWBuffers(3) dbc 1, received: 0060, expected: 0038"));
    EXPECT_EQ(s.stream.expectedDBC, UInt32(0x10 + 8 * kPackets) % 256);
}

TEST_F(PacketProcessingTest, SamplesLandAtTheEngineFramesInBothLayouts) {
    inLoop([] {
        // Requested before any group is read; the tests that check samples or MIDI bytes all do
        // this first.
        gpMUVVESK->SetEngineStartRequested(true);
        return 0;
    });
    {
        SyntheticStream s(2, false, false);
        s.attachEngine(64);
        s.stream.engineWritePosition = 60;
        s.emptyGroup(0);
        // Two blocks of two channels; the position wraps at the buffer's end.
        s.packet(0, 0, 0x1000, 2, {0x40000001, 0x40000002, 0x40ABCDEF, 0x40800000});
        read(s);
        // The label byte is dropped and the 24-bit sample moves to the top of the word: 0x40000001
        // becomes 0x00000100, and 0x800000 becomes the most negative value.
        EXPECT_EQ(s.engine[60], 0x00000100);
        EXPECT_EQ(s.engine[61], 0x00000200);
        EXPECT_EQ(s.engine[62], SInt32(0xABCDEF00));
        EXPECT_EQ(s.engine[63], SInt32(0x80000000));
        EXPECT_EQ(s.stream.engineWritePosition, 0u);
    }
    {
        // High rate: each block carries two frames of each channel.
        SyntheticStream s(2, true, true);
        s.attachEngine(16);
        s.emptyGroup(0);
        s.packet(0, 0, 0x1000, 1, {0x40000011, 0x40000012, 0x40000021, 0x40000022, 0x80000000});
        read(s);
        EXPECT_EQ(s.engine[0], 0x1100);  // frame 0: channel 0, channel 1
        EXPECT_EQ(s.engine[1], 0x2100);
        EXPECT_EQ(s.engine[2], 0x1200);  // frame 1
        EXPECT_EQ(s.engine[3], 0x2200);
        // Two channels of two frames advance the position by 4. The fifth quadlet is the MIDI one
        // and takes no place in the engine buffer.
        EXPECT_EQ(s.stream.engineWritePosition, 4u);
    }
}

// Whole groups at every rate against a plain reference, a quadlet at a time:
// channel counts below, at and off a vector's width, with and without MIDI,
// and engine rings whose end falls before a block, inside one, at the
// group's last sample, or behind a stale position past a shrunken ring.
TEST_F(PacketProcessingTest, ReceivedPayloadMatchesAPlainReferenceAcrossTheRingsEnd) {
    inLoop([] {
        gpMUVVESK->SetEngineStartRequested(true);
        return 0;
    });
    // The fixed seed gives the same data on each run, so a failing combination can be repeated.
    std::mt19937 random(41);
    for (UInt32 rate : {48000u, 96000u, 192000u}) {
        for (UInt32 channels : {1u, 2u, 3u, 5u, 8u, 16u}) {
            for (bool midi : {false, true}) {
                // Used just to learn the block layout of this format, which the ring sizes below
                // depend on.
                SyntheticStream probe(channels, midi, false);
                probe.setFormat(rate);
                const bool highRate = probe.stream.highRateLayout;
                const UInt32 audio = (highRate ? 2 : 1) * channels;  // samples a block
                const UInt32 blocks = vesk::dataBlocks(probe.stream.sytInterval, highRate);
                const UInt32 dbs = probe.stream.cip.dbs;
                // Every fourth packet is sent empty, so a quarter of the group, rounded down,
                // carries no samples.
                const UInt32 dataPackets = kPackets - kPackets / 4;
                const UInt32 groupSamples = dataPackets * blocks * audio;
                // In order: the end comes one sample into the third block; the end falls on a
                // block boundary after three blocks; the group fills the ring exactly and the
                // position returns to 0; the ring is shorter than a block for larger channel
                // counts, for example 9 samples for a block of 16; the position is stale, 150 in a
                // ring of 100, and must fold to 50; the ring is long and starts off a block
                // boundary.
                const UInt32 rings[][2] = {// samples, first write position
                                           {groupSamples + 7, groupSamples + 7 - 2 * audio - 1},
                                           {audio * 50, audio * 47},
                                           {groupSamples, 0},
                                           {audio / 2 + 1, 0},
                                           {100, 150},
                                           {audio * 300 + 3, audio * 123 + 2}};
                for (const auto& ring : rings) {
                    SyntheticStream s(channels, midi, false);
                    s.setFormat(rate);
                    s.attachEngine(ring[0]);
                    s.stream.engineWritePosition = ring[1];
                    std::vector<SInt32> expected(ring[0], 0);
                    std::vector<std::vector<UInt8>> midiBytes(vesk::kAm824MidiPorts);
                    UInt32 position = ring[1];
                    UInt8 dbc = 0;
                    for (UInt32 p = 0; p < kPackets; ++p) {
                        // An empty packet repeats the current DBC and leaves the count and the
                        // position alone.
                        if (p % 4 == 3) {
                            s.packet(p, dbc, 0xFFFF, 0);
                            continue;
                        }
                        std::vector<UInt32> quadlets;
                        for (UInt32 k = 0; k < blocks; ++k) {
                            for (UInt32 q = 0; q < audio; ++q) {
                                quadlets.push_back(random());
                                // At high rate a channel's two frames are adjacent in the block
                                // but a whole frame apart in the engine buffer. With 2 channels,
                                // quadlet 1 is channel 0 of the second frame and goes to 2 + 0 =
                                // 2, while quadlet 2 is channel 1 of the first and goes to 1.
                                const UInt32 at = highRate ? (q % 2 ? channels + q / 2 : q / 2) : q;
                                expected[(position + at) % ring[0]] = vesk::am824Sample32(quadlets.back());
                            }
                            position = (position + audio) % ring[0];
                            if (!midi) continue;
                            // The label is 0x80 plus the number of valid bytes, 0 to 3. The other
                            // bytes are random as well, so copying too many shows up. The port is
                            // the block's running number modulo 8: DBC 14 and block 3 give 17 % 8
                            // = port 1.
                            const UInt32 count = random() % 4;
                            quadlets.push_back((0x80u + count) << 24 | (random() & 0xFFFFFF));
                            for (UInt32 i = 0; i < count; ++i)
                                midiBytes[(dbc + k) % 8].push_back(vesk::am824MidiByte(quadlets.back(), i));
                        }
                        ASSERT_EQ(quadlets.size(), size_t(blocks) * dbs);
                        s.packet(p, dbc, 0x1000, blocks, quadlets);
                        dbc = UInt8(dbc + blocks);
                    }
                    read(s);
                    const std::string what = std::to_string(rate) + " Hz, " + std::to_string(channels) +
                                             " channels, MIDI " + std::to_string(midi) + ", ring of " +
                                             std::to_string(ring[0]) + " from " + std::to_string(ring[1]);
                    // The whole buffer is compared, so a write to a cell the reference left at 0
                    // fails as well.
                    ASSERT_EQ(s.engine, expected) << what;
                    EXPECT_EQ(s.stream.engineWritePosition, position) << what;
                    for (UInt32 port = 0; port < vesk::kAm824MidiPorts; ++port) {
                        ASSERT_EQ(s.rings[port].writeIndex, midiBytes[port].size()) << what << ", port " << port;
                        EXPECT_TRUE(std::equal(midiBytes[port].begin(), midiBytes[port].end(), s.rings[port].bytes))
                            << what << ", port " << port;
                    }
                }
            }
        }
    }
}

TEST_F(PacketProcessingTest, MidiBytesGoToTheirPortsWithThePacketTime) {
    inLoop([] {
        gpMUVVESK->SetEngineStartRequested(true);
        return 0;
    });
    SyntheticStream s(1, true, false);
    s.attachEngine(64);
    s.emptyGroup(0);
    // DBC 3: block 0 is port 3, block 1 port 4, block 2 port 5.
    s.packet(kPackets - 2, 3, 0x1000, 3,
             {0x40000000, 0x82901234 >> 0, 0x40000000, 0x80000000, 0x40000000, 0x81F80000});
    const uint64_t uptime = 20000000000ull;
    read(s, uptime);
    const uint64_t packetNs = uptime - 125000;  // one packet before the group's last
    ASSERT_EQ(s.rings[3].writeIndex, 2u);
    // Label 0x82 announces two bytes, so 0x90 and 0x12 are delivered and the 0x34 after them is
    // not.
    EXPECT_EQ(s.rings[3].bytes[0], 0x90);
    EXPECT_EQ(s.rings[3].bytes[1], 0x12);
    EXPECT_EQ(s.rings[3].times[0], packetNs);
    EXPECT_EQ(s.rings[3].times[1], packetNs);
    EXPECT_EQ(s.rings[4].writeIndex, 0u);  // label 0x80: nothing
    ASSERT_EQ(s.rings[5].writeIndex, 1u);
    EXPECT_EQ(s.rings[5].bytes[0], 0xF8);

    // A client scribbling on its write index cannot send the driver off the ring.
    s.rings[5].writeIndex = 0xFFFFFFF0u;
    // The previous data packet had DBC 3 and three blocks, so the stream now stands at 6.
    s.emptyGroup(3 + 3);
    s.packet(0, 6, 0x1000, 1, {0x40000000, 0x81AA0000});  // port 6
    // Port 6 is pointed at the ring with the damaged index. 0xFFFFFFF0 is reduced to its low ten
    // bits, 0x3F0, before the byte is stored, and the index written back is 0x3F1.
    s.stream.midiRings[6] = &s.rings[5];
    read(s, uptime);
    EXPECT_EQ(s.rings[5].bytes[0x3F0], 0xAA);
    EXPECT_EQ(s.rings[5].writeIndex, 0x3F1u);
}

TEST_F(PacketProcessingTest, TimingLocksOnThe257thDelta) {
    SyntheticStream s(2, false, false, 0);  // stream 0: the timing reference
    inLoop([] {
        gpMUVVESK->ResetTimingRecovery();
        return 0;
    });
    UInt8 dbc = 0;
    UInt16 syt = 0x1000;
    UInt32 deltas = 0;
    while (!inLoop([] { return gpMUVVESK->timingLocked(); })) {
        // Ends the test with a failure if the lock does not come, instead of looping forever.
        ASSERT_LT(deltas, 300u);
        for (UInt32 i = 0; i < kPackets; ++i) {
            s.packet(i, dbc, syt, 8);
            dbc = UInt8(dbc + 8);
            // DBC and SYT run on across groups, so the spacing stays constant at 0x1000 a packet.
            // The value wraps at 16 bits: 0xF000 is followed by 0.
            syt = UInt16((syt + 4096) & 0xFFFF);
        }
        read(s);
        deltas += kPackets;
    }
    // The group that locked held the 257th delta.
    EXPECT_GE(deltas, 257u);
    // One delta is counted per packet, and the lock is checked between groups. Fewer than 257
    // before the last group and at least 257 after it place the lock inside that group.
    EXPECT_LT(deltas - kPackets, 257u);
    EXPECT_EQ(s.stream.state, UInt32(kStreamLocked));
}

}  // namespace
