// One I/O cycle of the audio service over the largest configuration: five
// interfaces of 16 inputs and 16 outputs each on one bus, at 48 kHz. The
// bus's bandwidth takes six streams each way of them (channels_in and
// channels_out say how many channels that is).
// A cycle of 512 frames, as the audio service runs it, is: erase the output
// frames it played, convert the inputs, mix the new output into the mix
// buffers and clip it into the send streams' packets. Its real-time
// period is 512 frames of the rate (period_us); load_pct is the share of it
// the cycle's CPU time takes.
//
// The engine runs and its streams are aligned (an audio service client
// started it and keeps it running), the isochronous streams run alongside,
// and the benchmark holds the engine's I/O lock, as an I/O pass does.
#include "BenchEngine.h"
#include "BenchMachine.h"
#include "Vesk1394AudioEngine.h"
#include "tests/WorkLoopCalls.h"

#include <IOKit/audio/IOAudioStream.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using muvvesk_bench::threadCpuSeconds;
using muvvesk_test::eventually;
using muvvesk_test::inLoop;

constexpr unsigned int kInterfaces = 5;
constexpr UInt32 kCycleFrames = 512;

struct Streams {
    std::vector<IOAudioStream*> inputs, outputs;
    UInt32 inputChannels = 0, outputChannels = 0;
};

Streams streamsOf(MUVVESKAudioEngine* engine) {
    Streams s;
    for (auto [direction, list, channels] :
         {std::tuple{kIOAudioStreamDirectionInput, &s.inputs, &s.inputChannels},
          std::tuple{kIOAudioStreamDirectionOutput, &s.outputs, &s.outputChannels}}) {
        const OSSet* set = engine->getAudioStreams(direction);
        for (unsigned int i = 0; set && i < set->getCount(); ++i) {
            auto* stream = static_cast<IOAudioStream*>(set->iteratorObjectAt(i));
            list->push_back(stream);
            *channels += stream->getFormat()->fNumChannels;
        }
    }
    return s;
}

class Bench {
public:
    std::string start() {
        std::string error;
        m_Machine = muvvesk_bench::bootMachine(&error);
        if (!m_Machine) return error;
        for (unsigned int i = 0; i < kInterfaces; ++i) m_Machine->addDefaultInterface();
        bool ready = eventually(
            [] {
                return inLoop([] {
                    return gpMUVVESK->deviceCount() == kInterfaces && gpMUVVESK->readyFlag() == 1 &&
                           gpMUVVESK->timingLocked();
                });
            },
            std::chrono::seconds(60));
        if (!ready) return "the five interfaces did not stream and lock";
        error = m_Running.start();
        if (!error.empty()) return error;
        bool aligned = eventually([] {
            return inLoop([] {
                for (UInt32 i = 0; i < gpMUVVESK->sendStreamCount(); ++i)
                    if (!gpMUVVESK->sendStream(i).coreAudioEngineStarted) return false;
                return gpMUVVESK->sendStreamCount() > 0;
            });
        });
        return aligned ? std::string() : "the send streams never aligned to the engine";
    }

    void stop() {
        m_Running.stop();
        m_Machine.reset();
    }

    MUVVESKAudioEngine* engine() const { return m_Running.engine(); }

private:
    std::unique_ptr<platform::host::SimMachine> m_Machine;
    muvvesk_bench::RunningEngine m_Running;
};

Bench gBench;
std::string gStartError;

// Frames [first, first + n) of the buffer, split at its end, as the audio
// service hands them over.
template <class Visit>
void pieces(UInt32 first, UInt32 n, UInt32 framesPerBuffer, Visit visit) {
    while (n) {
        const UInt32 count = std::min(n, framesPerBuffer - first);
        visit(first, count);
        n -= count;
        first = (first + count) % framesPerBuffer;
    }
}

void BM_IOCycle(benchmark::State& state) {
    if (!gStartError.empty()) {
        state.SkipWithError(gStartError.c_str());
        return;
    }
    MUVVESKAudioEngine* engine = gBench.engine();
    auto io = engine->lockIO();
    const Streams s = streamsOf(engine);
    const UInt32 framesPerBuffer = engine->getNumSampleFramesPerBuffer();
    const UInt32 rate = engine->getSampleRate().whole;
    const UInt32 maxChannels = std::max(s.inputChannels, s.outputChannels);
    std::vector<float> scratch(size_t(kCycleFrames) * maxChannels);
    std::vector<float> played(size_t(kCycleFrames) * maxChannels, 0.25f);

    UInt32 frame = 0;
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        const UInt32 erased = (frame + framesPerBuffer - kCycleFrames) % framesPerBuffer;
        pieces(erased, kCycleFrames, framesPerBuffer, [&](UInt32 first, UInt32 n) {
            for (IOAudioStream* out : s.outputs)
                engine->eraseOutputSamples(out->getMixBuffer(), out->getSampleBuffer(), first, n,
                                           out->getFormat(), out);
        });
        pieces(frame, kCycleFrames, framesPerBuffer, [&](UInt32 first, UInt32 n) {
            for (IOAudioStream* in : s.inputs)
                engine->convertInputSamples(in->getSampleBuffer(), scratch.data(), first, n,
                                            in->getFormat(), in);
            for (IOAudioStream* out : s.outputs) {
                const UInt32 channels = out->getFormat()->fNumChannels;
                float* mix = static_cast<float*>(out->getMixBuffer()) + size_t(first) * channels;
                for (size_t i = 0; i < size_t(n) * channels; ++i) mix[i] += played[i];
                engine->clipOutputSamples(out->getMixBuffer(), out->getSampleBuffer(), first, n,
                                          out->getFormat(), out);
            }
        });
        benchmark::DoNotOptimize(scratch.data());
        frame = (frame + kCycleFrames) % framesPerBuffer;
    }
    const double cpuSeconds = threadCpuSeconds() - cpuStart;

    muvvesk_bench::setLoadCounters(state, cpuSeconds, 1e6 * kCycleFrames / rate);
    state.counters["channels_in"] = s.inputChannels;
    state.counters["channels_out"] = s.outputChannels;
}

BENCHMARK(BM_IOCycle)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return muvvesk_bench::runBenchmarks(argc, argv, "muvvesk_audio_engine_bench", gBench, gStartError);
}
