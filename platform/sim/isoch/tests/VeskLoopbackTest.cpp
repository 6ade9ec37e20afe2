// An interface that plays what a receiver entry got back out on a
// transmitter entry.
#include <map>

#include "VeskPeerTestSupport.h"

namespace platform::sim {
namespace {

struct LoopCase {
    uint32_t delayFrames;
    bool inConfig;  // else set through the streamer
};

class VeskLoopbackTest : public test::StreamingTest, public ::testing::WithParamInterface<LoopCase> {
protected:
    // What transmitter entry 0 sent in its last packets, by frame.
    std::map<uint64_t, std::vector<int32_t>> sentFrames(test::PacketRecorder& recorder) {
        // The streamer knows which frames a packet held but the recorder has its bytes, so the two
        // are joined by cycle number. A sent packet that was not recorded makes at() throw.
        std::map<uint64_t, test::Decoded> byCycle;
        for (auto& d : test::decode(recorder.on(kTxChannel[0]))) {
            byCycle[d.cycle] = d;
        }
        std::map<uint64_t, std::vector<int32_t>> frames;
        for (const VeskSentPacket& p : streamer->lastSent(0)) {
            const test::Decoded& d = byCycle.at(p.cycle);
            for (uint32_t b = 0; b < p.blocks; ++b) {
                auto& samples = frames[p.firstFrame + b];
                for (uint32_t c = 0; c < 8; ++c) samples.push_back(audioSample(d.at(b, c)));
            }
        }
        return frames;
    }
};

TEST_P(VeskLoopbackTest, ReturnsTheReceivedSignalUnchangedAfterAConstantDelay) {
    const LoopCase& c = GetParam();
    VeskDeviceConfig config = configAt(2);
    VeskLoopback loop{0, 0, c.delayFrames};
    if (c.inConfig) config.stream.loopbacks = {loop};
    attach(config);
    // The streamer exists only after attach, and the loopback has to be in place before streaming
    // starts.
    if (!c.inConfig) streamer->setLoopback(loop);
    start();
    test::HostTalker talker(talkerTo(0, 2));
    test::PacketRecorder recorder(1ull << kTxChannel[0]);
    test::Joined talking(*isoch, &talker);
    test::Joined recording(*isoch, &recorder);
    // The first 1000 cycles take up the unavoidable misses, and the count must then stand still
    // for the next 1000. Even the longest delay, 1000 frames at 6 frames a cycle, is over after
    // about 167 cycles.
    run(1000);
    uint64_t misses = streamer->transmitStats(0).loopbackMisses;
    EXPECT_GT(misses, 0u) << "before the host's first frames arrived";
    run(1000);
    EXPECT_EQ(streamer->transmitStats(0).loopbackMisses, misses) << "none once the stream runs";

    auto frames = sentFrames(recorder);
    ASSERT_GE(frames.size(), 8u * 40);
    for (const auto& [frame, samples] : frames) {
        uint64_t played = frame - c.delayFrames;       // where the interface placed it...
        // placedAt(f) - f is the constant shift between the host's frame numbers and the
        // interface's. With a delay of 48 and a shift of, say, 17, frame 5000 was played at 4952
        // and sent by the host as 4935.
        uint64_t sent = played - (talker.placedAt(played) - played);  // ...what the host sent there
        for (uint32_t ch = 0; ch < 8; ++ch) {
            ASSERT_EQ(samples[ch], test::talkerSignal(ch).sample(sent, talker.rateHz()))
                << "channel " << ch << " frame " << frame;
        }
    }

    // Without the loopback the transmitter plays its own signal again.
    streamer->clearLoopback(0);
    // The 64 cycles that follow have to replace everything lastSent returns. An older packet would
    // no longer be found in the recorder, and would still carry looped samples.
    recorder.clear();
    run(64);
    for (const auto& [frame, samples] : sentFrames(recorder)) {
        for (uint32_t ch = 0; ch < 8; ++ch) {
            ASSERT_EQ(samples[ch], defaultVeskSignal(ch).sample(frame, talker.rateHz()));
        }
    }
}

// At 48 kHz the delays are none, 1 ms and about 21 ms. Between them the cases set the loopback
// both through the configuration and through the streamer.
INSTANTIATE_TEST_SUITE_P(Delays, VeskLoopbackTest,
                         ::testing::Values(LoopCase{0, true}, LoopCase{48, false}, LoopCase{1000, true}),
                         [](const auto& info) { return "Delay" + std::to_string(info.param.delayFrames); });

}  // namespace
}  // namespace platform::sim
