// How well the engine's time stamps follow the interface's own sample clock:
// one default interface at 48 kHz whose clock runs at 0 and +-100 ppm, on
// simulated time, so that the figures are those of the method and not of
// the machine's load.
//
// At each wrap of its buffer the engine stamps the time of its frame 0
// (takeTimeStamp, from the receive callbacks). The interface's channel 0
// carries a frame counter, so the engine's input buffer says which of the
// interface's frames became frame 0 of each loop, and the interface's
// sample clock says when that frame was taken. A stamp's error is the
// difference of the two less their mean over the run (latency_us, from
// sampling to the packet's cycle): rms_ns and worst_ns are its root mean
// square and its largest magnitude over `stamps` wraps in bus_s seconds of
// bus time, once the streams have settled. The packets' cycles set the
// floor: 125 us spread evenly gives 36 us RMS. start_us is where the stamp
// the start takes lies against that mean.
#include "BenchEngine.h"
#include "BenchMachine.h"
#include "SimClock.h"
#include "Vesk1394AudioEngine.h"
#include "VeskStreamer.h"
#include "tests/WorkLoopCalls.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using muvvesk_test::eventually;
using muvvesk_test::inLoop;
using platform::SimClock;
namespace sim = platform::sim;

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kSettleNs = 2 * SimClock::kNsPerSecond;
constexpr uint64_t kMeasureNs = 120 * SimClock::kNsPerSecond;
constexpr uint32_t kCounterBits = 24;  // the counter signal's width

// The interface frame that channel 0 of position 0 of the engine's first
// input buffer holds, the one nearest `expected` with those low bits.
uint64_t frameAtBufferStart(uint64_t expected) {
    const auto* buffer = static_cast<const SInt32*>(AtomicLoad(gpMUVVESK->receiveStream(0).engineBuffer));
    const uint64_t low = uint64_t(uint32_t(buffer[0]) >> 8);
    const uint64_t span = 1ull << kCounterBits;
    const uint64_t base = expected - (expected & (span - 1));
    uint64_t best = base + low;
    for (uint64_t candidate : {best - span, best + span})
        if (std::llabs(int64_t(candidate - expected)) < std::llabs(int64_t(best - expected))) best = candidate;
    return best;
}

struct Errors {
    std::vector<double> ns;  // stamp less the frame's instant, one per wrap
    double mean() const {
        double sum = 0;
        for (double e : ns) sum += e;
        return ns.empty() ? 0 : sum / double(ns.size());
    }
    double rms() const {
        const double m = mean();
        double sum = 0;
        for (double e : ns) sum += (e - m) * (e - m);
        return ns.empty() ? 0 : std::sqrt(sum / double(ns.size()));
    }
    double worst() const {
        const double m = mean();
        double w = 0;
        for (double e : ns) w = std::max(w, std::fabs(e - m));
        return w;
    }
};

class Bench {
public:
    std::string start() {
        SimClock::useSimulated();
        std::string error;
        m_Machine = muvvesk_bench::bootMachine(&error);
        if (!m_Machine) return error;
        m_Streamer = m_Machine->findStreamer(m_Machine->addDefaultInterface()->guid());
        bool streaming = eventually([] {
            return inLoop([] { return gpMUVVESK->readyFlag() == 1 && gpMUVVESK->timingLocked(); });
        });
        if (!streaming) return "the interface did not stream and lock";
        return m_Running.start();
    }

    void stop() {
        m_Running.stop();
        m_Machine.reset();
        m_Streamer.reset();
        SimClock::useMonotonic();
    }

    // Restarts the streams with the interface's clock at ppm and collects
    // the error of the stamp the start takes, then, once they have settled,
    // of every wrap's for kMeasureNs.
    bool measure(double ppm, Errors& wraps, double& startError) {
        MUVVESKAudioEngine* engine = m_Running.engine();
        m_Streamer->setClockOffset(ppm);
        const UInt32 generation = engine->getRunGeneration();
        inLoop([] {
            gpMUVVESK->RequestStreamingRestart();
            return 0;
        });
        UInt32 loops = 0;
        AbsoluteTime stamp = 0;
        if (!eventually([&] {
                return engine->getRunGeneration() != generation &&
                       engine->getLoopCountAndTimeStamp(&loops, &stamp);
            }))
            return false;
        m_Clock = m_Streamer->sampleClock();
        m_FramesPerBuffer = engine->getNumSampleFramesPerBuffer();
        uint64_t frame = m_Clock.nearestFrame(stamp * 3072 / 125000);
        startError = errorOf(stamp, frame);

        // From the first wrap after the settling, each stamp within a look
        // of its taking.
        SimClock::sleepFor(kSettleNs);
        UInt32 seen = 0;
        if (!engine->getLoopCountAndTimeStamp(&seen, &stamp)) return false;
        frame += uint64_t(seen - loops) * m_FramesPerBuffer;
        const uint64_t end = SimClock::now() + kMeasureNs;
        while (SimClock::now() < end) {
            if (!engine->getLoopCountAndTimeStamp(&loops, &stamp)) return false;
            if (loops != seen) {
                frame += uint64_t(loops - seen) * m_FramesPerBuffer;
                wraps.ns.push_back(errorOf(stamp, frame));
                seen = loops;
            }
            SimClock::sleepFor(kMs);
        }
        return !wraps.ns.empty();
    }

    // The stamp less the instant of the interface frame that became the
    // loop's frame 0, the one near `frame`, which is then that frame. The
    // frame comes with a later packet than the stamp's, in the same group
    // or the next: a quarter of a loop on it is there, not yet overwritten.
    double errorOf(AbsoluteTime stamp, uint64_t& frame) {
        SimClock::sleepFor(uint64_t(m_FramesPerBuffer) * SimClock::kNsPerSecond / 4 / m_Clock.rateHz());
        frame = frameAtBufferStart(frame);
        return double(stamp) - double(m_Clock.frameTick(frame)) * 125000.0 / 3072.0;
    }

private:
    std::unique_ptr<platform::host::SimMachine> m_Machine;
    std::shared_ptr<sim::VeskStreamer> m_Streamer;
    muvvesk_bench::RunningEngine m_Running;
    sim::VeskSampleClock m_Clock;  // of the run being measured
    UInt32 m_FramesPerBuffer = 0;
};

Bench gBench;
std::string gStartError;

void BM_TimeStampError(benchmark::State& state) {
    if (!gStartError.empty()) {
        state.SkipWithError(gStartError.c_str());
        return;
    }
    Errors wraps;
    double startError = 0;
    for (auto _ : state) {
        if (!gBench.measure(double(state.range(0)), wraps, startError)) {
            state.SkipWithError("the engine stopped taking time stamps");
            return;
        }
    }
    state.counters["bus_s"] = double(kMeasureNs) / double(SimClock::kNsPerSecond);
    state.counters["stamps"] = double(wraps.ns.size());
    state.counters["latency_us"] = wraps.mean() / 1000;
    state.counters["rms_ns"] = wraps.rms();
    state.counters["worst_ns"] = wraps.worst();
    state.counters["start_us"] = (startError - wraps.mean()) / 1000;
}

BENCHMARK(BM_TimeStampError)->ArgName("ppm")->Arg(0)->Arg(100)->Arg(-100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return muvvesk_bench::runBenchmarks(argc, argv, "muvvesk_timing_recovery_bench", gBench, gStartError);
}
