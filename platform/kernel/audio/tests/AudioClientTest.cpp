// AudioClient, the audio service: when it does I/O, the order and ranges
// of its calls (split at the buffer's end), the erase head, pause and
// resume, a lost loop, and its thread.
#include "AudioClient.h"
#include "AudioTestSupport.h"

#include <thread>

namespace {

using atest::Call;
using platform::kernel::AudioClient;

// The source's value of channel c of frame f.
float sourceValue(uint64_t frame, UInt32 c) { return float(frame * 10 + c); }

// Input hardware value at buffer position p, channel c.
float hardwareValue(UInt32 p, UInt32 c) { return float(p * 100 + c); }

struct Chunk {
    uint64_t first;
    UInt32 frames;
    std::vector<float> samples;
};

// What the sink received, from whichever thread runs the passes.
class Received {
public:
    void add(uint64_t first, UInt32 frames, const float* samples, UInt32 channels) {
        std::lock_guard<std::mutex> guard(fLock);
        fChunks.push_back(
            Chunk{first, frames, std::vector<float>(samples, samples + size_t(frames) * channels)});
    }
    std::vector<Chunk> chunks() const {
        std::lock_guard<std::mutex> guard(fLock);
        return fChunks;
    }
    uint64_t endFrame() const {
        std::lock_guard<std::mutex> guard(fLock);
        return fChunks.empty() ? 0 : fChunks.back().first + fChunks.back().frames;
    }

private:
    mutable std::mutex fLock;
    std::vector<Chunk> fChunks;
};

class AudioClientTest : public atest::AudioFamilyTest {
protected:
    // F 64, output offset 8, input offset 4, 2 channels each way.
    void SetUp() override {
        AudioFamilyTest::SetUp();
        engine = activateEngine();
    }

    std::unique_ptr<AudioClient> newClient(bool runThread = false) {
        AudioClient::Options options;
        options.ioFrames = 16;
        options.runThread = runThread;
        auto source = [](IOAudioStream*, uint64_t first, UInt32 frames, float* samples) {
            for (UInt32 f = 0; f < frames; ++f)
                for (UInt32 c = 0; c < 2; ++c) samples[f * 2 + c] = sourceValue(first + f, c);
        };
        auto sink = [this](IOAudioStream*, uint64_t first, UInt32 frames, const float* samples) {
            received.add(first, frames, samples, 2);
        };
        return std::make_unique<AudioClient>(engine, source, sink, options);
    }

    // Starts the client, fills the input hardware (the start cleared it)
    // and anchors the engine at frame.
    std::unique_ptr<AudioClient> startedAt(UInt32 frame) {
        auto client = newClient();
        EXPECT_EQ(client->start(), kIOReturnSuccess);
        for (UInt32 p = 0; p < 64; ++p)
            for (UInt32 c = 0; c < 2; ++c) engine->inputHardware[p * 2 + c] = hardwareValue(p, c);
        engine->moveTo(frame);
        engine->takeTimeStamp(false);
        return client;
    }

    // The calls of one pass after the hardware moved to frame.
    std::vector<Call> passAt(AudioClient& client, UInt32 frame) {
        engine->clearCalls();
        engine->moveTo(frame);
        EXPECT_TRUE(client.runIO());
        return engine->calls();
    }

    // The output hardware holds, at the position of each frame of
    // [first, end), what the source gave for that frame.
    void expectPlayed(uint64_t first, uint64_t end) {
        for (uint64_t f = first; f < end; ++f)
            for (UInt32 c = 0; c < 2; ++c)
                ASSERT_EQ(engine->outputHardware[(f % 64) * 2 + c], sourceValue(f, c))
                    << "frame " << f;
    }

    FakeEngine* engine = nullptr;
    Received received;
};

TEST_F(AudioClientTest, StartsTheEngineOnTheGateAndWaitsForATimeStamp) {
    auto client = newClient();
    engine->clearCalls();
    ASSERT_EQ(client->start(), kIOReturnSuccess);
    EXPECT_EQ(engine->getNumActiveUserClients(), 1u);
    ASSERT_EQ(engine->calls().size(), 1u);
    EXPECT_EQ(engine->calls()[0], (Call{"start"}));
    EXPECT_TRUE(engine->calls()[0].inGate);

    engine->moveTo(50);
    EXPECT_FALSE(client->runIO());  // the engine has not stamped its frame 0 yet
    engine->takeTimeStamp(false);
    EXPECT_TRUE(client->runIO());

    engine->clearCalls();
    client->stop();
    EXPECT_EQ(engine->getState(), kIOAudioEngineStopped);
    EXPECT_EQ(engine->getNumActiveUserClients(), 0u);
    ASSERT_EQ(engine->calls().size(), 1u);
    EXPECT_EQ(engine->calls()[0], (Call{"stop"}));
    EXPECT_TRUE(engine->calls()[0].inGate);
    EXPECT_FALSE(client->runIO());
}

// Anchored at frame 50 of 64 (timeline frame 114): output from 122 on,
// input up to 4 frames behind, the erase head behind the current frame.
TEST_F(AudioClientTest, PassesEraseReadBehindAndWriteAheadSplitAtTheEnd) {
    auto client = startedAt(50);
    struct Pass {
        UInt32 frame;
        std::vector<Call> calls;
    };
    const Pass passes[] = {
        {50, {{"clip", 58, 6}, {"clip", 0, 10}}},  // 122-137
        {60, {{"erase", 50, 10}, {"convert", 46, 10}, {"clip", 10, 10}}},
        {4, {{"erase", 60, 4}, {"erase", 0, 4}, {"convert", 56, 8}, {"clip", 20, 8}}},  // wrapped
        {4, {}},  // no move: nothing to do
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.frame);
        EXPECT_EQ(passAt(*client, pass.frame), pass.calls);
    }
    EXPECT_EQ(client->currentFrame(), 132u);
    expectPlayed(122, 156);

    // Input arrives in order, each chunk from its buffer positions.
    const std::vector<Chunk> chunks = received.chunks();
    ASSERT_EQ(chunks.size(), 2u);
    uint64_t next = 110;
    for (const Chunk& chunk : chunks) {
        EXPECT_EQ(chunk.first, next);
        for (UInt32 f = 0; f < chunk.frames; ++f)
            for (UInt32 c = 0; c < 2; ++c)
                EXPECT_EQ(chunk.samples[f * 2 + c],
                          hardwareValue(UInt32((chunk.first + f) % 64), c));
        next = chunk.first + chunk.frames;
    }
    EXPECT_EQ(next, 128u);
}

// Over several loops every frame is played as the source gave it: the
// erase head clears each frame of the mix before the next loop adds to it.
TEST_F(AudioClientTest, TheEraseHeadKeepsEachLoopsMixClean) {
    for (bool eraseHead : {true, false}) {
        SCOPED_TRACE(eraseHead ? "erase head" : "no erase head");
        auto client = startedAt(0);
        engine->setRunEraseHead(eraseHead);
        UInt32 frame = 0;
        for (int pass = 0; pass < 30; ++pass) {
            frame = (frame + 10) % 64;
            passAt(*client, frame);
        }
        const uint64_t position = client->currentFrame();  // 64 + 300
        const uint64_t written = position + 8 + 16;
        if (eraseHead) {
            expectPlayed(written - 64, written);
        } else {
            // Without it the mix keeps adding every loop's frame to the
            // position, from the first frame written (82) on.
            const uint64_t f = written - 1;
            float sum = 0;
            for (uint64_t g = f; g >= 82; g -= 64) sum += sourceValue(g, 0);
            EXPECT_EQ(engine->outputHardware[(f % 64) * 2], sum);
        }
        client->stop();
    }
}

TEST_F(AudioClientTest, OutputStreamWithoutAMixBufferIsNotClipped) {
    engine->output->setMixBuffer(nullptr, 0);
    auto client = startedAt(0);
    EXPECT_TRUE(client->runIO());
    const std::vector<Call> calls = passAt(*client, 10);
    EXPECT_EQ(calls, (std::vector<Call>{{"convert", 60, 4}, {"convert", 0, 6}}));
}

TEST_F(AudioClientTest, AfterAResumeItWaitsForTheNextTimeStamp) {
    auto client = startedAt(10);
    EXPECT_TRUE(client->runIO());
    ASSERT_EQ(engine->pauseAudioEngine(), kIOReturnSuccess);
    engine->clearCalls();
    engine->moveTo(30);
    EXPECT_FALSE(client->runIO());
    EXPECT_TRUE(engine->calls().empty());

    ASSERT_EQ(engine->resumeAudioEngine(), kIOReturnSuccess);
    engine->clearCalls();
    EXPECT_FALSE(client->runIO());
    engine->takeTimeStamp(false);
    // Anchored afresh at 30 (timeline 94): no erase or input of the old run.
    EXPECT_EQ(passAt(*client, 30), (std::vector<Call>{{"clip", 38, 16}}));
}

TEST_F(AudioClientTest, MoreThanALoopBetweenPassesResyncs) {
    auto client = startedAt(10);
    EXPECT_TRUE(client->runIO());
    engine->takeTimeStamp(true);
    engine->takeTimeStamp(true);
    // Timeline 84: the whole mix is erased, output starts over at 92, the
    // input missed is not read.
    EXPECT_EQ(passAt(*client, 20),
              (std::vector<Call>{{"erase", 20, 44}, {"erase", 0, 20}, {"clip", 28, 16}}));
    EXPECT_EQ(client->resyncs(), 1u);
    EXPECT_EQ(passAt(*client, 30),
              (std::vector<Call>{{"erase", 20, 10}, {"convert", 16, 10}, {"clip", 44, 10}}));
    EXPECT_EQ(client->resyncs(), 1u);
}

// The pause must not return while a clip runs: the driver may free what
// the clip writes into as soon as it has paused.
TEST_F(AudioClientTest, PauseWaitsForTheRunningClip) {
    auto client = startedAt(10);
    atest::Latch release;
    engine->holdClip = &release;
    std::thread io([&] { client->runIO(); });
    engine->clipEntered.wait();

    std::atomic<bool> paused{false};
    std::thread pauser([&] {
        EXPECT_EQ(engine->pauseAudioEngine(), kIOReturnSuccess);
        paused = true;
    });
    IOWorkLoop* loop = workLoop();
    // Once the pauser holds the gate it is inside the pause.
    EXPECT_TRUE(ktest::eventually([&] {
        if (paused || !loop->tryCloseGate()) return true;
        loop->openGate();
        return false;
    }));
    EXPECT_FALSE(paused);  // not while the clip is held
    release.open();
    io.join();
    pauser.join();
    EXPECT_FALSE(engine->stopDuringClip);
    EXPECT_EQ(engine->getState(), kIOAudioEnginePaused);
    EXPECT_EQ(engine->calls().back(), (Call{"stop"}));
    engine->clearCalls();
    EXPECT_FALSE(client->runIO());
    EXPECT_TRUE(engine->calls().empty());
}

TEST_F(AudioClientTest, ItsThreadFollowsTheEngineUntilStopped) {
    auto client = newClient(true);
    ASSERT_EQ(client->start(), kIOReturnSuccess);
    engine->moveTo(10);
    engine->takeTimeStamp(false);
    uint64_t timeline = 74;  // 64 + 10
    ASSERT_TRUE(ktest::eventually([&] { return client->currentFrame() == timeline; }));
    UInt32 last = 10;
    for (UInt32 frame : {30u, 50u, 6u, 26u}) {
        engine->moveTo(frame);
        timeline += (frame + 64 - last) % 64;
        last = frame;
        // Input is delivered up to 4 frames behind.
        ASSERT_TRUE(ktest::eventually([&] { return received.endFrame() == timeline - 4; }))
            << frame;
    }
    client->stop();
    EXPECT_EQ(engine->getState(), kIOAudioEngineStopped);
    const size_t calls = engine->calls().size();
    engine->moveTo(40);
    EXPECT_FALSE(client->runIO());
    EXPECT_EQ(engine->calls().size(), calls);
}

}  // namespace
