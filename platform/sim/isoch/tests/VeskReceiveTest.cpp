// What the interface's receivers make of the host's packets.
#include <functional>

#include "VeskPeerTestSupport.h"

namespace platform::sim {
namespace {

using test::HostTalker;

// Every error count but the DBC's, which follows from a lost data packet.
uint64_t errorsBesidesDbc(const VeskRxCounters& n) { return n.errors() - n.dbcErrors; }

class VeskReceiveTest : public test::StreamingTest {
protected:
    // Returned by value, so a test can hold one snapshot against the counts of a later one.
    VeskRxStats stats() const { return streamer->receiveStats(0); }
};

struct RateCase {
    uint32_t rateIndex;
    uint32_t midiPerQuadlet;
};

class VeskReceiveRateTest : public VeskReceiveTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(VeskReceiveRateTest, AWellFormedHostStreamIsValidAndKeptFrameByFrame) {
    const RateCase& c = GetParam();
    attach(configAt(c.rateIndex));
    start();
    HostTalker::Settings settings = talkerTo(0, c.rateIndex);
    settings.midiPerQuadlet = c.midiPerQuadlet;
    HostTalker talker(settings);
    // Five is no multiple of 2 or 3, so the cases that allow that many bytes a quadlet also send a
    // partly filled one.
    const std::vector<uint8_t> midi = {0xB0, 0x07, 0x64, 0xC0, 0x05};
    talker.queueMidi(0, midi);
    test::Joined joined(*isoch, &talker);
    run(4000);

    VeskRxStats s = stats();
    const VeskRxCounters& n = s.counters;
    EXPECT_EQ(n.errors(), 0u);
    // One packet per cycle, empty ones included.
    EXPECT_EQ(n.packets, 4000u);
    EXPECT_EQ(n.rejected, 0u);
    EXPECT_EQ(n.blankQuadlets, 0u);
    EXPECT_EQ(n.streamStarts, 1u);
    // There are 8000 cycles a second. At 48 kHz, with 8 frames to a data packet, 4000 cycles
    // should bring 4000 * 48000 / 8 / 8000 = 3000 data packets, or 24000 frames.
    uint32_t rate = veskRateHz(c.rateIndex);
    // Less one for the frames the talker has due only after its first cycle.
    EXPECT_NEAR(double(n.dataPackets), 4000.0 * rate / veskSytInterval(rate) / 8000, 2.0);
    EXPECT_EQ(n.frames, n.dataPackets * veskSytInterval(rate));
    EXPECT_EQ(s.lead.count, n.dataPackets);
    // The lead is negative when a packet arrives after its presentation time, as the
    // LatePresentation case below shows.
    EXPECT_GE(s.lead.min, 0);
    EXPECT_LE(s.lead.max, VeskReceiver::kMaxLeadTicks);
    // Only the spread is bounded: a constant phase offset is fine, a drifting one is not.
    EXPECT_LE(s.phase.max - s.phase.min, 1) << "the host follows the device's clock";
    VeskReceivedAudio audio = streamer->receivedAudio(0);
    talker.expectKeptExactly(audio);
    // expectKeptExactly accepts gaps between frames, so completeness is checked here: last - first
    // + 1 equals the count only if the frames are consecutive.
    EXPECT_EQ(audio.frames.back() - audio.frames.front() + 1, audio.frames.size()) << "no frame lost";
    EXPECT_EQ(streamer->receivedMidi(0, 0), midi);
    EXPECT_EQ(n.midiBytes, midi.size());
}

INSTANTIATE_TEST_SUITE_P(Rates, VeskReceiveRateTest,
                         ::testing::Values(RateCase{1, 1}, RateCase{2, 3}, RateCase{6, 2}),
                         [](const auto& info) { return "Rate" + std::to_string(info.param.rateIndex); });

// A packet the host got wrong is counted under its kind and ignored; the
// stream then goes on frame-exact. At 48 kHz three data packets and an
// empty one repeat, so the test knows which packets the fault hits.
struct FaultCase {
    const char* name;
    VeskTxFault fault;
    bool fromEmpty;  // else from a data packet
    // Points to the member that the case expects to rise, so one test body serves every kind of
    // fault.
    uint64_t VeskRxCounters::*counter;
    uint64_t counted;
    uint64_t rejected;
    uint64_t dbcErrors;  // also a data packet lost
};

class VeskReceiveFaultTest : public VeskReceiveTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(VeskReceiveFaultTest, IsFlaggedUnderItsKindAndTheStreamRecovers) {
    const FaultCase& c = GetParam();
    attach(configAt(2));
    start();
    HostTalker talker(talkerTo(0, 2));
    test::Joined joined(*isoch, &talker);
    // The stream has to be free of errors before the fault goes in, since the totals below are
    // taken to be the fault's alone.
    run(400);
    ASSERT_EQ(stats().counters.errors(), 0u);
    while (talker.dataRun() != (c.fromEmpty ? 3u : 0u)) run(1);

    // After three data packets the next one is empty; after an empty one it is data. The fault
    // thus starts on the kind of packet the case names. The builder is used on the isochronous
    // thread, so it is changed between cycles.
    isoch->betweenCycles([&] { talker.builder().inject(c.fault, 2); });
    run(400);
    VeskRxCounters n = stats().counters;
    EXPECT_EQ(n.*c.counter, c.counted);
    EXPECT_EQ(n.rejected, c.rejected);
    EXPECT_EQ(n.dbcErrors, c.dbcErrors);
    // errors() adds up all kinds. For Fmt that is 2 + 1 = 3. In the DbcGap cases `counted` already
    // is the DBC error, and adding it again would give 2 instead of 1.
    EXPECT_EQ(n.errors(), c.counted + (c.counter == &VeskRxCounters::dbcErrors ? 0 : c.dbcErrors));

    talker.expectKeptExactly(streamer->receivedAudio(0));
    run(400);
    EXPECT_EQ(stats().counters.errors(), n.errors()) << "no error once the fault has passed";
}

// Where two packets are rejected, at least one of them carried data, whether the fault began on a
// data packet or an empty one. The next accepted packet then shows a single jump in the DBC,
// however many blocks were lost, hence the 1 in the last column.
INSTANTIATE_TEST_SUITE_P(
    Faults, VeskReceiveFaultTest,
    ::testing::Values(
        FaultCase{"DbcGapOnData", VeskTxFault::DbcGap, false, &VeskRxCounters::dbcErrors, 1, 0, 1},
        FaultCase{"DbcGapOnEmpty", VeskTxFault::DbcGap, true, &VeskRxCounters::dbcErrors, 1, 0, 1},
        FaultCase{"Fmt", VeskTxFault::BadFmt, false, &VeskRxCounters::fmtErrors, 2, 2, 1},
        FaultCase{"FdfOfEmptyPackets", VeskTxFault::BadFdf, true, &VeskRxCounters::fdfErrors, 2, 2, 1},
        FaultCase{"Dbs", VeskTxFault::BadDbs, false, &VeskRxCounters::dbsErrors, 2, 2, 1},
        FaultCase{"Oversize", VeskTxFault::Oversize, false, &VeskRxCounters::oversize, 2, 2, 1}),
    [](const auto& info) { return info.param.name; });

// A host stream whose every packet is whole but that the host shaped wrong.
struct HostCase {
    const char* name;
    // Applied before the talker is built, because its packet builder takes the transfer delay in
    // the constructor.
    std::function<void(HostTalker::Settings&)> shape;
    std::function<void(const VeskRxStats&)> check;
};

class VeskReceiveHostTest : public VeskReceiveTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(VeskReceiveHostTest, IsJudgedAgainstTheDevicesClockAndTheHostsId) {
    attach(configAt(2));
    start();
    HostTalker::Settings settings = talkerTo(0, 2);
    GetParam().shape(settings);
    HostTalker talker(settings);
    test::Joined joined(*isoch, &talker);
    run(4000);
    GetParam().check(stats());
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, VeskReceiveHostTest,
    ::testing::Values(
        HostCase{"ForeignSourceId", [](HostTalker::Settings& s) { s.sourceId ^= 1; },
                 [](const VeskRxStats& s) {
                     // The source ID is checked on empty packets as well, so the count matches all
                     // packets and not just those with data.
                     EXPECT_EQ(s.counters.sidErrors, s.counters.packets);
                     EXPECT_EQ(s.counters.rejected, s.counters.packets);
                     EXPECT_EQ(s.counters.frames, 0u);
                 }},
        HostCase{"LatePresentation", [](HostTalker::Settings& s) { s.transferDelayTicks = 0; },
                 [](const VeskRxStats& s) {
                     EXPECT_EQ(s.counters.sytErrors, s.counters.dataPackets);
                     // Even the best lead is negative, so no data packet arrived in time.
                     EXPECT_LT(s.lead.max, 0);
                     EXPECT_EQ(errorsBesidesDbc(s.counters), s.counters.sytErrors);
                 }},
        HostCase{"ClockNotFollowed", [](HostTalker::Settings& s) { s.ppm = 200; },
                 [](const VeskRxStats& s) {
                     // Drift against the device's clock is not an error by itself. It shows only
                     // as a growing spread of the phase.
                     EXPECT_EQ(s.counters.errors(), 0u);
                     // 200 ppm of half a second: 2458 ticks.
                     EXPECT_GT(s.phase.max - s.phase.min, 2400);
                     // Half a second is 12,288,000 ticks at 24.576 MHz, and 200 millionths of that
                     // make 2457.6. The limits leave about 50 ticks on either side.
                     EXPECT_LT(s.phase.max - s.phase.min, 2500);
                 }}),
    [](const auto& info) { return info.param.name; });

TEST_F(VeskReceiveTest, AStreamThatStopsAndStartsAgainIsNoDbcError) {
    attach(configAt(2));
    start();
    HostTalker talker(talkerTo(0, 2));
    test::Joined joined(*isoch, &talker);
    run(100);
    isoch->betweenCycles([&] { talker.setSilent(true); });
    run(3);
    // Both changes are made in one step, so the first packet after the pause already carries the
    // DBC jump. After three cycles without a packet the receiver has to take it as a new stream
    // and not as an error.
    isoch->betweenCycles([&] {
        talker.setSilent(false);
        talker.builder().inject(VeskTxFault::DbcGap, 40);
    });
    run(100);
    VeskRxCounters n = stats().counters;
    EXPECT_EQ(n.streamStarts, 2u);
    EXPECT_EQ(n.errors(), 0u);
    // 100 before the pause and 100 after it; the silent cycles add none.
    EXPECT_EQ(n.packets, 200u);
}

TEST_F(VeskReceiveTest, ClearingForgetsWhatWasKeptAndCounted) {
    attach(configAt(2));
    start();
    HostTalker talker(talkerTo(0, 2));
    talker.queueMidi(0, {0xF8});
    test::Joined joined(*isoch, &talker);
    run(100);
    isoch->betweenCycles([&] { talker.builder().inject(VeskTxFault::BadFdf, 1); });
    // Four cycles cover the bad packet and at least two data packets after it. If the bad one held
    // data, the DBC error it leads to is therefore counted before the clearing and can't turn up
    // afterwards.
    run(4);
    ASSERT_NE(stats().counters.errors(), 0u);
    streamer->clearReceived(0);
    EXPECT_EQ(stats().counters.packets, 0u);
    EXPECT_EQ(stats().counters.errors(), 0u);
    EXPECT_TRUE(streamer->receivedAudio(0).frames.empty());
    EXPECT_TRUE(streamer->receivedMidi(0, 0).empty());
    EXPECT_TRUE(streamer->lastReceived(0).empty());
    run(100);
    EXPECT_EQ(stats().counters.errors(), 0u) << "the stream goes on where it was";
    // The kept audio now begins after the clearing, and the frame shift is taken afresh from its
    // first frame.
    talker.expectKeptExactly(streamer->receivedAudio(0));
}

}  // namespace
}  // namespace platform::sim
