// The simulated extended application protocol block as a host drives it
// through the bus: its section table and sections, the commands that load
// routing and stream configurations or store to flash, what the host may
// write, and a block that lies.
#include <gtest/gtest.h>

#include "SimTestSupport.h"
#include "VeskEap.h"

namespace platform::sim::test {
namespace {

using namespace vesk;
using Copy = VeskEapBlock::Copy;

// Consecutive values make a shifted or swapped descriptor show up in a comparison: with 67
// quadlets each, desc(100) runs from 100 to 166 and desc(200) from 200 to 266, so the two share no
// value.
std::vector<uint32_t> desc(uint32_t first) {
    std::vector<uint32_t> d(EAP_STREAM_DESC_QUADLETS);
    for (uint32_t i = 0; i < d.size(); ++i) d[i] = first + i;
    return d;
}

// The lists have to agree with the limits above them: 4 inputs times 2 outputs need the 8
// coefficients, and no range exceeds 8 routes, 1 transmit and 2 receive streams. Each range lists
// routes, transmit streams, receive streams. The low range is full of streams, the middle has one
// route, the high one is empty, so a load into the wrong range is noticed.
VeskEapConfig mixerDesk() {
    VeskEapConfig e;
    e.maxRoutes = 8;
    e.mixerInputs = 4;
    e.mixerOutputs = 2;
    e.maxTxStreams = 1;
    e.maxRxStreams = 2;
    e.appSpaceQuadlets = 3;
    e.mixer = {1, 2, 3, 4, 5, 6, 7, 8};
    e.saturation = 0x5;
    e.peaks = {0xFFF, 0x800};
    e.standAlone = {12, 1, 2, 3, 4};
    e.appSpace = {7, 8, 9};
    e.ranges = {{{0x100, 0x101}, {desc(1)}, {desc(100), desc(200)}}, {{0x200}, {}, {}}};
    return e;
}

// Sections are found through the table on the bus, as a host would find them, while device->eap()
// gives the device's own view to compare with.
class EapTest : public DeviceOnBusTest {
protected:
    std::shared_ptr<VeskDevice> attachEap(const VeskEapConfig& eap = mixerDesk()) {
        VeskDeviceConfig config = defaultVeskConfig();
        config.eap = eap;
        return attach(config);
    }
    // Quadlets at a byte offset in the block.
    std::vector<uint32_t> get(uint32_t offset, uint32_t n) {
        // The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns
        // a value; after a failed read the test goes on with whatever q holds.
        std::vector<uint32_t> q(n);
        EXPECT_EQ(regs->read(EAP_BLOCK + offset, q), FwStatus::Complete) << offset;
        return q;
    }
    FwStatus put(uint32_t offset, const std::vector<uint32_t>& q) { return regs->write(EAP_BLOCK + offset, q); }
    // Byte offset of a section, as the table gives it.
    uint32_t at(EAP_SECTION s) { return 4 * get(8 * s, 1)[0]; }
    // The table holds one pair of quadlets per section, offset then size, both counted in
    // quadlets. Section 2 has its offset at byte 16 and its size at byte 20. Unlike at(), this
    // does not convert to bytes.
    uint32_t size(EAP_SECTION s) { return get(8 * s + 4, 1)[0]; }
    uint32_t command() { return get(at(EAP_COMMAND), 1)[0]; }
    // Runs a command to its end. The device clears the execute bit when done and leaves the rest
    // of the word, so a refused load ends the same way and shows only in the counters. This waits
    // the default delay, so a test that changes the delay must use put() and pass() instead.
    void run(uint32_t word) {
        ASSERT_EQ(put(at(EAP_COMMAND), {word | EAP_CMD_EXECUTE}), FwStatus::Complete);
        pass(VeskEapConfig{}.commandDelayNs);
        ASSERT_EQ(command(), word);
    }
    // The clock moves first and the bus settles after it, so that work which has come due is done
    // before the next read.
    void pass(uint64_t ns) {
        SimClock::advance(ns);
        bus.settle();
    }
};

TEST_F(EapTest, AnOrdinaryInterfaceHasNoBlock) {
    auto device = attach();
    std::vector<uint32_t> q(1);
    EXPECT_EQ(regs->read(EAP_BLOCK, q), FwStatus::AddressError);
    EXPECT_THROW(device->eap(), std::logic_error);
}

TEST_F(EapTest, SectionsHoldWhatTheDeviceFileSays) {
    attachEap();
    EXPECT_EQ(get(at(EAP_CAPABILITIES), 4), (std::vector<uint32_t>{eapRouterCaps(8), eapMixerCaps(4, 2),
                                                                     eapGeneralCaps(1, 2), 0}));
    // The sizes follow from mixerDesk(): the mixer has 1 saturation quadlet plus 4 * 2
    // coefficients, peaks one quadlet per possible route, new routing a count plus 8 routes, and
    // new streams two counts plus 3 descriptors of 67 quadlets, 203 in all.
    const uint32_t sizes[EAP_SECTIONS] = {4, 1, 9, 8, 9, 2 + 3 * 67, EAP_CURRENT_CONFIG_QUADLETS, 5, 3};
    for (uint32_t s = 0; s < EAP_SECTIONS; ++s) EXPECT_EQ(size(EAP_SECTION(s)), sizes[s]) << s;

    std::vector<uint32_t> mixer = get(at(EAP_MIXER), 9);
    EXPECT_EQ(mixer[EAP_MIXER_SATURATION], 0x5u);
    // Coefficients lie in rows of one output each, behind the saturation quadlet: 1 + 1 * 4 + 2 is
    // quadlet 7, which holds the seventh configured value.
    EXPECT_EQ(mixer[eapMixerCoeffQuadlet(2, 1, 4)], 7u);  // input 2 into output 1
    std::vector<uint32_t> peaks = get(at(EAP_PEAKS), 3);
    // Only two peaks are configured; the third route reads as level 0. Its raw quadlet is still
    // not zero, so a host has to extract the level before it compares.
    EXPECT_EQ(eapPeakLevel(peaks[0]), 0xFFFu);
    EXPECT_EQ(eapPeakLevel(peaks[1]), 0x800u);
    EXPECT_EQ(eapPeakLevel(peaks[2]), 0u);
    EXPECT_NE(peaks[2], 0u);  // bits beside the level are set
    EXPECT_EQ(get(at(EAP_STAND_ALONE), 5), (std::vector<uint32_t>{12, 1, 2, 3, 4}));
    EXPECT_EQ(get(at(EAP_APP_SPACE), 3), (std::vector<uint32_t>{7, 8, 9}));

    uint32_t current = at(EAP_CURRENT_CONFIG);
    EXPECT_EQ(get(current, 3), (std::vector<uint32_t>{2, 0x100, 0x101}));
    EXPECT_EQ(get(current + EAP_RANGE_STRM_CFG_OFFSET, 2), (std::vector<uint32_t>{1, 2}));
    // 268 bytes are one descriptor of 67 quadlets. Transmit descriptors come first, and this range
    // has one, so skipping it lands on the first receive descriptor, desc(100).
    EXPECT_EQ(get(current + EAP_RANGE_STREAMS_OFFSET + 268, 1)[0], 100u);  // the first receive stream
    EXPECT_EQ(get(current + EAP_RANGE_STRIDE, 2), (std::vector<uint32_t>{1, 0x200}));
    EXPECT_EQ(get(current + 2 * EAP_RANGE_STRIDE, 1)[0], 0u);
}

TEST_F(EapTest, WithoutAnApplicationSpaceTheNinthPairIsZero) {
    VeskEapConfig e = mixerDesk();
    e.appSpaceQuadlets = 0;
    e.appSpace.clear();
    auto device = attachEap(e);
    // Offset and size are both zero, so a host can tell that the space is absent without following
    // the offset.
    EXPECT_EQ(get(EAP_APP_SPACE_PAIR_OFFSET, 2), (std::vector<uint32_t>{0, 0}));
    EXPECT_TRUE(device->eap().appSpace().empty());
}

TEST_F(EapTest, CommandsLoadTheirRangesAndStoreToFlash) {
    auto device = attachEap();
    // A routing section starts with its count, here 3, and the routes follow. Writing it changes
    // no current range until a load command runs.
    ASSERT_EQ(put(at(EAP_NEW_ROUTING), {3, 0x300, 0x301, 0x302}), FwStatus::Complete);
    ASSERT_EQ(put(at(EAP_COMMAND), {EAP_CMD_EXECUTE | EAP_CMD_RANGE_LOW | EAP_CMD_RANGE_HIGH | EAP_OP_LOAD_ROUTING}),
              FwStatus::Complete);
    // One nanosecond short of the delay the old two routes must still be current; the load takes
    // effect at the end of the command, not at its start.
    pass(VeskEapConfig{}.commandDelayNs - 1);
    EXPECT_NE(command() & EAP_CMD_EXECUTE, 0u);  // not done yet
    EXPECT_EQ(device->eap().routes(0).size(), 2u);
    pass(1);
    EXPECT_EQ(command(), EAP_CMD_RANGE_LOW | EAP_CMD_RANGE_HIGH | EAP_OP_LOAD_ROUTING);
    // The block is held by value, so it is fetched again after each later command whose effect is
    // checked.
    VeskEapBlock eap = device->eap();
    EXPECT_EQ(eap.routes(0), (std::vector<uint32_t>{0x300, 0x301, 0x302}));
    EXPECT_EQ(eap.routes(1), (std::vector<uint32_t>{0x200}));
    EXPECT_EQ(eap.routes(2), eap.routes(0));

    // Routing and streams together, for the middle range.
    std::vector<uint32_t> config = {1, 1};
    // The two counts, transmit then receive, are followed by the descriptors in the same order, so
    // desc(500) becomes the transmit stream and desc(600) the receive stream.
    for (uint32_t first : {500u, 600u}) {
        std::vector<uint32_t> d = desc(first);
        config.insert(config.end(), d.begin(), d.end());
    }
    ASSERT_EQ(put(at(EAP_NEW_STREAM_CONFIG), config), FwStatus::Complete);
    // The routes come from the new routing section, which still holds the three written above;
    // that is why the middle range ends up equal to the low one.
    run(EAP_CMD_RANGE_MID | EAP_OP_LOAD_ROUTING_AND_STREAMS);
    eap = device->eap();
    EXPECT_EQ(eap.streams(1), (VeskEapStreams{{desc(500)}, {desc(600)}}));
    EXPECT_EQ(eap.routes(1), eap.routes(0));
    EXPECT_EQ(eap.streams(0).rx.size(), 2u);  // left alone

    // More routes or streams than the device has: refused whole.
    ASSERT_EQ(put(at(EAP_NEW_ROUTING), {9}), FwStatus::Complete);
    run(EAP_CMD_RANGE_LOW | EAP_OP_LOAD_ROUTING);
    ASSERT_EQ(put(at(EAP_NEW_ROUTING), {1, 0x400}), FwStatus::Complete);
    // Two transmit streams exceed the limit of one. The single route staged beside them would fit,
    // but the low range must keep its three routes, since a combined load applies both parts or
    // neither.
    ASSERT_EQ(put(at(EAP_NEW_STREAM_CONFIG), {2, 0}), FwStatus::Complete);
    run(EAP_CMD_RANGE_LOW | EAP_OP_LOAD_ROUTING_AND_STREAMS);
    EXPECT_EQ(device->eap().routes(0).size(), 3u);
    EXPECT_EQ(device->counters().eapRefusedLoads, 2u);

    // The flash keeps what the registers held at the last store.
    ASSERT_EQ(put(at(EAP_STAND_ALONE) + 4 * EAP_STDA_WORD_CLOCK, {1}), FwStatus::Complete);
    ASSERT_EQ(put(at(EAP_APP_SPACE), {70, 80, 90}), FwStatus::Complete);
    ASSERT_EQ(put(at(EAP_MIXER) + 4, {0x10000}), FwStatus::Complete);
    // Before the store the flash still has the configured word clock value 3, although the
    // register already reads 1.
    EXPECT_EQ(device->eap().standAlone(Copy::Flash)[EAP_STDA_WORD_CLOCK], 3u);
    run(EAP_OP_STORE_FLASH);
    eap = device->eap();
    EXPECT_EQ(eap.standAlone(Copy::Flash), (std::vector<uint32_t>{12, 1, 2, 1, 4}));
    EXPECT_EQ(eap.appSpace(Copy::Flash), (std::vector<uint32_t>{70, 80, 90}));
    EXPECT_EQ(eap.mixer(Copy::Flash)[0], 0x10000u);
    EXPECT_EQ(eap.routes(2, Copy::Flash), eap.routes(2));
    EXPECT_EQ(device->counters().eapFlashStores, 1u);
}

TEST_F(EapTest, ACommandRunsAloneAndMayNeverFinish) {
    auto device = attachEap();
    // The delay is one millisecond longer than the first wait, so the second command arrives while
    // the first still runs. The first must then end at 401 ms as planned: a dropped command
    // neither replaces it nor restarts its delay.
    device->setEapCommandDelay(401 * kMs);
    ASSERT_EQ(put(at(EAP_COMMAND), {EAP_CMD_EXECUTE | EAP_OP_STORE_FLASH}), FwStatus::Complete);
    pass(400 * kMs);
    // A second command before the first is done is dropped and counted.
    ASSERT_EQ(put(at(EAP_COMMAND), {EAP_CMD_EXECUTE | EAP_OP_LOAD_ROUTING}), FwStatus::Complete);
    EXPECT_EQ(command(), EAP_CMD_EXECUTE | EAP_OP_STORE_FLASH);
    pass(1 * kMs);
    EXPECT_EQ(command(), EAP_OP_STORE_FLASH);
    EXPECT_EQ(device->counters().eapInterleaved, 1u);
    EXPECT_EQ(device->counters().eapCommands, 1u);

    device->setEapStuck(true);
    ASSERT_EQ(put(at(EAP_COMMAND), {EAP_CMD_EXECUTE | EAP_OP_STORE_FLASH}), FwStatus::Complete);
    // Ten seconds pass without the execute bit clearing, and the store count stays at the one from
    // the first command. A host therefore needs its own timeout.
    pass(10000 * kMs);
    EXPECT_NE(command() & EAP_CMD_EXECUTE, 0u);
    EXPECT_EQ(device->counters().eapFlashStores, 1u);
}

TEST_F(EapTest, TheHostWritesOnlyWhatItMay) {
    auto device = attachEap();
    struct Case {
        EAP_SECTION section;
        uint32_t quadlet;
    } readOnly[] = {
        {EAP_CAPABILITIES, 0}, {EAP_MIXER, EAP_MIXER_SATURATION}, {EAP_PEAKS, 0}, {EAP_CURRENT_CONFIG, 0},
    };
    for (const Case& c : readOnly) {
        uint32_t offset = at(c.section) + 4 * c.quadlet;
        std::vector<uint32_t> before = get(offset, 1);
        EXPECT_EQ(put(offset, {0x12345678}), FwStatus::TypeError) << c.section;
        EXPECT_EQ(get(offset, 1), before) << c.section;
    }
    EXPECT_EQ(put(0, {0}), FwStatus::TypeError);  // the section table
    // A write with one read-only quadlet writes nothing.
    EXPECT_EQ(put(at(EAP_MIXER), {0, 0}), FwStatus::TypeError);
    EXPECT_EQ(device->eap().mixer()[0], 1u);

    // The application space is the last section, so its end is the end of the block. The read
    // starts on the last valid quadlet and runs 4 bytes past it, and fails as a whole.
    uint32_t end = at(EAP_APP_SPACE) + 4 * size(EAP_APP_SPACE);
    std::vector<uint32_t> two(2);
    EXPECT_EQ(regs->read(EAP_BLOCK + end - 4, two), FwStatus::AddressError);
    uint8_t c[8] = {}, s[8] = {}, old[8];
    // Plain writes to the application space are accepted, but an 8-byte compare and swap there is
    // refused.
    EXPECT_EQ(bus.compareSwap(regs->target(), reg(EAP_BLOCK + at(EAP_APP_SPACE)), c, s, old, 8),
              FwStatus::TypeError);
    // The rest of the interface answers as before.
    EXPECT_EQ(regs->quadlet(FL_CAPABILITIES), 0u);
    EXPECT_EQ(regs->globalBase(), SECTION_OFFSETS_SIZE);
}

TEST_F(EapTest, LiesShowWhileTheTrueLayoutWorks) {
    VeskEapConfig e = mixerDesk();
    const uint32_t appSpaceSize = EAP_APP_SPACE_PAIR_OFFSET + 4;
    // Built before the lies are added, from otherwise equal settings, as the reference for the
    // final comparison.
    VeskEapBlock truth(e);
    // Each lie pairs a byte offset in the block with the quadlet a read shows there. The offset is
    // computed from the layout because the lies must be set before there is a device to ask.
    // Section offsets are left true, since at() depends on them.
    e.lies = {{appSpaceSize, 0xFFFFFFFF}, {4 * VeskEapLayout::of(e).at(EAP_CAPABILITIES), eapRouterCaps(0xFFFF)}};
    auto device = attachEap(e);
    EXPECT_EQ(size(EAP_APP_SPACE), 0xFFFFFFFFu);
    EXPECT_EQ(eapMaxRoutes(get(at(EAP_CAPABILITIES), 1)[0]), 0xFFFFu);
    ASSERT_EQ(put(at(EAP_NEW_ROUTING), {9}), FwStatus::Complete);
    run(EAP_CMD_RANGE_LOW | EAP_OP_LOAD_ROUTING);
    EXPECT_EQ(device->counters().eapRefusedLoads, 1u);  // the device knows its 8 routes
    EXPECT_EQ(device->eap().appSpace(), truth.appSpace());
}

}  // namespace
}  // namespace platform::sim::test
