/*
 * Pins the helpers for isochronous packets to literal numbers: CIP header, isochronous header,
 * cycle timer, SYT, AM824 quadlets and data block sizes. A table of header images is decoded and
 * written back, so a mistake that reader and writer share still shows against the fixed bytes. A
 * packet from the simulator's builder goes through the same accessors and is rebuilt from what
 * they return, which holds the sending and receiving sides to one layout.
 */
#include "VeskIsoch.h"

#include "VeskTxPacketBuilder.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using Image = std::array<uint8_t, vesk::kCipHeaderBytes>;

void expectFields(const vesk::CipHeader& got, const vesk::CipHeader& want) {
    EXPECT_EQ(got.eoh0, want.eoh0);
    EXPECT_EQ(got.sid, want.sid);
    EXPECT_EQ(got.dbs, want.dbs);
    EXPECT_EQ(got.fnQpcSph, want.fnQpcSph);
    EXPECT_EQ(got.dbc, want.dbc);
    EXPECT_EQ(got.fmtByte, want.fmtByte);
    EXPECT_EQ(got.fdf, want.fdf);
    EXPECT_EQ(got.syt, want.syt);
}

// The bytes and the fields state the same header twice, by hand. In the third case the first byte
// 0xC1 splits into EOH 3 in the top two bits and SID 1 in the lower six.
struct HeaderCase {
    const char* name;
    Image bytes;
    vesk::CipHeader fields;
};

// Headers as they stand in packets, with the fields they carry.
const HeaderCase kHeaders[] = {
    {"data packet, 48 kHz, 8 channels and MIDI",
     {0x02, 0x09, 0x00, 0x10, 0x90, 0x02, 0x1A, 0x2B},
     {0, 0x02, 9, 0, 0x10, 0x90, 0x02, 0x1A2B}},
    {"empty packet, high-rate layout",
     {0x3F, 0x11, 0x00, 0xF8, 0x90, 0x04, 0xFF, 0xFF},
     {0, 0x3F, 17, 0, 0xF8, 0x90, 0x04, vesk::kNoSyt}},
    {"no-data FDF, every EOH and FN/QPC/SPH bit set",
     {0xC1, 0x02, 0xFF, 0x00, 0x50, 0xFF, 0x80, 0x01},
     {3, 0x01, 2, 0xFF, 0x00, 0x50, vesk::kFdfNoData, 0x8001}},
};

TEST(CipHeader, FixedImagesDecodeToTheirFieldsAndBack) {
    for (const HeaderCase& c : kHeaders) {
        SCOPED_TRACE(c.name);
        const uint8_t* h = c.bytes.data();
        EXPECT_EQ(vesk::cipEoh0(h), c.fields.eoh0);
        EXPECT_EQ(vesk::cipSid(h), c.fields.sid);
        EXPECT_EQ(vesk::cipDbs(h), c.fields.dbs);
        EXPECT_EQ(vesk::cipFnQpcSph(h), c.fields.fnQpcSph);
        EXPECT_EQ(vesk::cipDbc(h), c.fields.dbc);
        EXPECT_EQ(vesk::cipEoh1(h), c.fields.fmtByte >> 6);
        EXPECT_EQ(vesk::cipFmt(h), c.fields.fmtByte & vesk::kCipFmtMask);
        EXPECT_EQ(vesk::cipFdf(h), c.fields.fdf);
        EXPECT_EQ(vesk::cipSyt(h), c.fields.syt);

        expectFields(vesk::readCip(h), c.fields);
        Image written{};
        vesk::writeCip(c.fields, written.data());
        EXPECT_EQ(written, c.bytes);
    }
}

TEST(CipHeader, SettersChangeOneFieldOnly) {
    Image h = kHeaders[0].bytes;
    vesk::setCipSid(h.data(), 0x7F);  // wider than the field: cut to six bits
    vesk::setCipDbc(h.data(), 0x18);
    vesk::setCipSyt(h.data(), vesk::kNoSyt);
    EXPECT_EQ(h, (Image{0x3F, 0x09, 0x00, 0x18, 0x90, 0x02, 0xFF, 0xFF}));

    Image packet{};
    // Takes the source header with a new DBC and SYT: only byte 3 and bytes 6 and 7 may differ
    // from it, the SYT high byte first.
    vesk::writeCipFrom(kHeaders[0].bytes.data(), 0x20, 0x0123, packet.data());
    EXPECT_EQ(packet, (Image{0x02, 0x09, 0x00, 0x20, 0x90, 0x02, 0x01, 0x23}));
}

TEST(CipHeader, Am824FormatByte) {
    EXPECT_EQ(vesk::kCipAm824FmtByte, 0x90);
    EXPECT_EQ(vesk::CipHeader{}.fmtByte, vesk::kCipAm824FmtByte);
}

// What the simulated interface sends: sample (channel, frame) is
// 0x100 x channel + frame - 4; port 0 sends one MIDI byte.
struct FixedSource : platform::sim::VeskTxSource {
    // The subtraction stands outside the cast, so frames 0 to 3 of channel 0 are negative and
    // exercise sign extension. The step of 0x100 per channel would reveal swapped channels.
    int32_t sample(uint32_t channel, uint64_t frame) override { return int32_t(0x100 * channel + frame) - 4; }
    uint32_t midi(uint32_t port, uint8_t* bytes, uint32_t) override {
        if (port != 0 || sent) return 0;
        sent = true;
        bytes[0] = 0xF8;
        return 1;
    }
    // Stays set once the byte is handed out, so a second stream needs a fresh source to carry
    // MIDI.
    bool sent = false;
};

// The first data packet of a simulated 48 kHz stream of two channels and
// MIDI from node 5, as the driver's receive path reads it: a fixed image,
// its fields through the accessors, and the same bytes again from them.
TEST(CipHeader, SimulatorPacketDecodesThroughTheAccessorsAndBack) {
    namespace sim = platform::sim;
    sim::VeskEntry entry;
    entry.audioChannels = 2;
    entry.midiPorts = 1;
    const sim::VeskStreamFormat format = sim::veskStreamFormat(2, entry, 5);
    sim::VeskSampleClock clock;
    clock.set(48000, 0, 0);
    sim::VeskTxPacketBuilder builder;
    builder.restart(clock, 0);
    FixedSource source;

    std::vector<uint8_t> packet(vesk::packetBytes(8, 3));
    sim::VeskSentPacket sent;
    uint64_t cycle = 0;
    // The increment also runs after the build that delivers blocks: a packet sent in cycle 2
    // leaves cycle at 3, hence the check below subtracts one. The bound ends the loop if no data
    // packet comes.
    for (; cycle < 4 && sent.blocks == 0; ++cycle)
        sent = builder.build(format, clock, cycle, true, source, packet.data(), uint32_t(packet.size()));
    // Six frames come due per cycle: the first eight by cycle 2, sent with
    // the transfer delay of four cycles on frame 0's tick 0.
    ASSERT_EQ(cycle - 1, 2u);
    // Fatal, because the block count and the rebuild below depend on the full 8 + 4 x 8 x 3 = 104
    // bytes.
    ASSERT_EQ(sent.length, packet.size());
    const Image image = {0x05, 0x03, 0x00, 0x00, 0x90, 0x02, 0x40, 0x00};
    EXPECT_TRUE(std::equal(image.begin(), image.end(), packet.begin()));

    const uint8_t* h = packet.data();
    EXPECT_EQ(vesk::cipSid(h), 5);
    EXPECT_EQ(vesk::cipDbs(h), vesk::dataBlockQuadlets(2, true, false));
    EXPECT_EQ(vesk::cipDbc(h), 0);
    EXPECT_EQ(vesk::cipFmt(h), vesk::kFmtAm824);
    EXPECT_EQ(vesk::cipFdf(h) & vesk::kFdfSfcMask, 2);
    EXPECT_EQ(vesk::sytCycle(vesk::cipSyt(h)), 4u);
    EXPECT_EQ(vesk::sytOffset(vesk::cipSyt(h)), 0u);
    const uint32_t dbs = vesk::cipDbs(h);
    const uint32_t blocks = (sent.length - vesk::kCipHeaderBytes) / (4 * dbs);
    EXPECT_EQ(blocks, 8u);

    // Back: the header from its fields, each block from its samples and MIDI.
    std::vector<uint8_t> rebuilt(packet.size());
    vesk::writeCip(vesk::readCip(h), rebuilt.data());
    for (uint32_t b = 0; b < blocks; ++b) {
        const uint8_t* block = h + vesk::kCipHeaderBytes + 4 * b * dbs;
        const int32_t left = vesk::am824Sample(vesk::busQuadlet(block));
        const int32_t right = vesk::am824Sample(vesk::busQuadlet(block + 4));
        const uint32_t midi = vesk::busQuadlet(block + 8);
        EXPECT_EQ(left, int32_t(b) - 4);
        EXPECT_EQ(right, int32_t(0x100 + b) - 4);
        // Ports take turns by block, (DBC + block) mod 8. With DBC 0, block 0 alone belongs to
        // port 0 and carries 0xF8; blocks 1 to 7 hold the no-MIDI quadlet.
        EXPECT_EQ(midi, vesk::am824MidiPort(vesk::cipDbc(h), b) == 0 ? vesk::am824Midi(0xF8) : vesk::kAm824NoMidi);

        uint8_t* out = rebuilt.data() + vesk::kCipHeaderBytes + 4 * b * dbs;
        // Byte 0 is fetched even from a quadlet without MIDI. The count of 0 passed on below then
        // makes the encoder return the no-MIDI quadlet whatever this byte is.
        const uint8_t bytes[] = {vesk::am824MidiByte(midi, 0)};
        vesk::setBusQuadlet(out, vesk::am824Audio(left));
        vesk::setBusQuadlet(out + 4, vesk::am824Audio(right));
        vesk::setBusQuadlet(out + 8, vesk::am824Midi(bytes, vesk::am824MidiCount(midi)));
    }
    EXPECT_EQ(rebuilt, packet);
}

TEST(IsochHeader, FieldsRoundTrip) {
    const uint32_t header = vesk::isochHeader(0x48, vesk::kIsochTagCip, 63, 0);
    // Length 0x48 fills the upper half, and tag 1 above the six channel bits of 63 makes 0x7F. The
    // A is the IEEE 1394 transaction code for isochronous data, which the helper adds itself.
    EXPECT_EQ(header, 0x00487FA0u);
    EXPECT_EQ(vesk::isochLength(header), 0x48u);
    EXPECT_EQ(vesk::isochTag(header), 1u);
    EXPECT_EQ(vesk::isochChannel(header), 63u);
    EXPECT_EQ(vesk::isochSy(header), 0u);
}

TEST(CycleTimer, FieldsWindowAndWrap) {
    // Second 9, cycle 7999, offset 3071: the last offset of second 9.
    const uint64_t offsets = (uint64_t(9) * vesk::kCyclesPerSecond + 7999) * vesk::kOffsetsPerCycle + 3071;
    const uint32_t t = vesk::cycleTimerAt(offsets);
    EXPECT_EQ(t, vesk::cycleTimer(9, 7999, 3071));
    EXPECT_EQ(vesk::cycleTimerSeconds(t), 9u);
    EXPECT_EQ(vesk::cycleTimerCycle(t), 7999u);
    EXPECT_EQ(vesk::cycleTimerOffset(t), 3071u);
    // In the 8-second window second 9 is second 1.
    EXPECT_EQ(vesk::stampCycle(t), 8000u + 7999u);
    EXPECT_EQ(vesk::stampOffsets(t), (8000u + 7999u) * 3072u + 3071u);
    // This form packs the second above 13 cycle bits instead of counting through: 8192 + 7999 =
    // 16191, where stampCycle gives 15999.
    EXPECT_EQ(vesk::cycleForm(vesk::stampCycle(t)), 1 << 13 | 7999);
    // The timer wraps after 128 seconds.
    EXPECT_EQ(vesk::cycleTimerAt(offsets + 1), vesk::cycleTimer(10, 0, 0));
    EXPECT_EQ(vesk::cycleTimerAt(uint64_t(128) * vesk::kOffsetsPerSecond + 5), 5u);
    EXPECT_EQ(vesk::stampOffsets(vesk::cycleTimer(7, 7999, 3071)), vesk::kOffsetsPerStampWindow - 1);
}

TEST(Syt, CycleNibbleAndOffset) {
    const uint16_t syt = vesk::sytAt(uint64_t(37) * vesk::kOffsetsPerCycle + 100);
    EXPECT_EQ(syt, 0x5064);  // cycle 37 mod 16 = 5, offset 100
    EXPECT_EQ(vesk::sytCycle(syt), 5u);
    EXPECT_EQ(vesk::sytOffset(syt), 100u);
    // Counted from the start of a 16-cycle span, so the 32 cycles dropped from 37 do not come
    // back: 5 x 3072 + 100 = 15460.
    EXPECT_EQ(vesk::sytOffsets(syt), 5u * 3072u + 100u);
    EXPECT_EQ(vesk::makeSyt(21, 100), syt);
}

TEST(Am824, AudioAndMidiQuadlets) {
    EXPECT_EQ(vesk::am824Audio(-1), 0x40FFFFFFu);
    EXPECT_EQ(vesk::am824Audio(0x7FFFFF), 0x407FFFFFu);
    EXPECT_EQ(vesk::am824Sample(0x40800000u), -0x800000);
    EXPECT_EQ(vesk::am824Sample32(0x40123456u), 0x12345600);
    EXPECT_EQ(vesk::am824Label(vesk::am824Audio(5)), vesk::kAm824LabelMbla24);

    const uint8_t bytes[] = {0x90, 0x3C, 0x7F};
    const uint32_t midi = vesk::am824Midi(bytes, 3);
    // The label carries the byte count, 0x80 + 3, and the bytes follow from the high end down.
    // Places left over are zero, as in 0x81F80000 for a single byte.
    EXPECT_EQ(midi, 0x83903C7Fu);
    EXPECT_TRUE(vesk::isAm824Midi(midi));
    EXPECT_EQ(vesk::am824MidiCount(midi), 3u);
    EXPECT_EQ(vesk::am824MidiByte(midi, 2), 0x7F);
    EXPECT_EQ(vesk::am824Midi(0xF8), 0x81F80000u);
    EXPECT_EQ(vesk::am824Midi(bytes, 0), vesk::kAm824NoMidi);
    EXPECT_FALSE(vesk::isAm824Midi(vesk::am824Audio(0)));
    // 0xFE + 3 = 257, and 257 mod 8 = 1. A data block counter that wraps at 256 keeps the port
    // sequence unbroken, since 256 is a multiple of 8.
    EXPECT_EQ(vesk::am824MidiPort(0xFE, 3), 1u);
}

TEST(DataBlocks, SizesPerRateAndLayout) {
    struct Row {
        uint32_t rate, channels;
        bool midi;
        uint32_t dbs, blocks, bytes;
    };
    // In the high-rate rows a block has two quadlets per channel but still one for MIDI: 2 x 8 + 1
    // = 17 at 176400. With 16 blocks that packet takes 8 + 4 x 16 x 17 = 1096 bytes.
    const Row rows[] = {
        {44100, 8, true, 9, 8, 8 + 4 * 8 * 9},
        {96000, 16, false, 16, 16, 8 + 4 * 16 * 16},
        {176400, 8, true, 17, 16, 8 + 4 * 16 * 17},
        {192000, 2, false, 4, 16, 8 + 4 * 16 * 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rate);
        const bool high = vesk::highRateLayout(r.rate);
        EXPECT_EQ(vesk::dataBlockQuadlets(r.channels, r.midi, high), r.dbs);
        EXPECT_EQ(vesk::dataBlocks(vesk::sytInterval(r.rate), high), r.blocks);
        EXPECT_EQ(vesk::packetBytes(r.blocks, r.dbs), r.bytes);
    }
    EXPECT_EQ(vesk::sytInterval(0), 0u);
    // 96000 is the edge case: it still has one quadlet per channel, so 16 channels give 16
    // quadlets above.
    EXPECT_FALSE(vesk::highRateLayout(96000));
}

}  // namespace
