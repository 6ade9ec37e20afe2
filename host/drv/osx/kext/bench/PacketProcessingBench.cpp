// Cost of one group callback's packet work, for a 16-channel stream (and
// MIDI) in operation mode 0: 10 packets per group, so each group has
// 10 x 125 us = 1.25 ms of real time. Every benchmark reports that period
// (period_us) and the share of it one group's CPU time takes (load_pct).
//
// Both directions run inside a simulated machine, booted once, with one
// interface of a 16-channel transmitter and a 16-channel receiver. Once the
// driver is streaming and its timing has locked, the isochronous channels of
// its streams are stopped: no callback runs any more, and the benchmark thread
// is the only one calling into the packet code. The timing recovery keeps
// what it learned from the interface (nominal clock: a SYT delta of 4096
// offsets). The work loop's gate is held while a benchmark runs, so no
// restart can tear the streams down under it.
//
// Receive: ReadFirewireBuffers on a hand-built group (SyntheticStream) of a
// stream that is not the timing reference, with the engine started: in each
// group of 10 packets 8 carry data (the busier phase of three cycles in
// four), with samples into the engine buffer and the MIDI slot read.
//
// Transmit: FillFirewireBuffers on the groups of the driver's own send stream
// in turn, each with the cycle time the bus would stamp it with, so the
// presentation times, data and empty packets, and MIDI multiplexing follow as
// they do on the isochronous thread. Filling the samples is the engine's
// work (see the sample conversion benchmark) and is not counted here.
//
// 192 kHz (high-rate layout) variants: the receive group is built the same
// way. The driver refuses a 16-channel send stream at 192 kHz on S400 (2184
// bytes a packet), so that one is private: a record set up as the driver sets
// up a send stream, with its packet program and buffers built by
// PrepareSendDCLs, but no channel. It reads the same timing state: at
// 192 kHz a SYT interval of 32 frames is also 4096 offsets.
//
// The whole packet path of five interfaces of 16 inputs and 16 outputs at
// 192 kHz: for each interface, a receive group, a transmit group and the
// engine's two conversions of the group's 1.25 ms (240 frames) each way;
// load_pct is then the CPU share of a core per second of bus time. Five
// such interfaces exceed one bus's bandwidth, so this is the work the
// driver would do for them, built from the private streams above: five
// receive groups as in the receive benchmark, five private send streams at
// 192 kHz aligned to the engine, and the engine's conversions between their
// buffers and the audio service's.
//
// data_packets is the data packets in a group (on average, for transmit:
// 7.5 at both rates). A benchmark whose groups logged or counted an error
// reports it as failed: the figures are only of the steady state.
#include "BenchMachine.h"
#include "Vesk1394AudioClip.h"
#include "VeskDeviceConfig.h"
#include "VeskInterfaceDevice.h"
#include "VeskUtils.h"
#include "tests/SyntheticStream.h"
#include "tests/WorkLoopCalls.h"

#include <IOKit/IOWorkLoop.h>
#include <platform/kernel/KernelLog.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace {

using platform::KernelLog;
namespace sim = platform::sim;

constexpr UInt32 kChannels = 16;
constexpr UInt32 kOpMode = 0;
constexpr UInt32 kPacketsPerGroup = 10;  // in mode 0, at every rate
constexpr double kPacketUs = 125;
constexpr double kGroupPeriodUs = kPacketsPerGroup * kPacketUs;
constexpr UInt32 kOffsetsPerCycle = vesk::kOffsetsPerCycle;

using muvvesk_bench::threadCpuSeconds;
using muvvesk_test::eventually;
using muvvesk_test::inLoop;

// Cycle-timer form of a time in offsets within the 8 s wrap, in 32-bit
// arithmetic: it is formed in the timed loops.
UInt32 cycleTimerAt(UInt32 offsets) {
    const UInt32 cycles = offsets / kOffsetsPerCycle;
    return vesk::cycleTimer(cycles / vesk::kCyclesPerSecond, cycles % vesk::kCyclesPerSecond,
                            offsets % kOffsetsPerCycle);
}

UInt32 nextGroupTime(UInt32 offsets) {
    return UInt32((uint64_t(offsets) + kPacketsPerGroup * kOffsetsPerCycle) % vesk::kOffsetsPerStampWindow);
}

sim::VeskEntry wideEntry() {
    sim::VeskEntry e;
    e.audioChannels = kChannels;
    e.midiPorts = 1;
    for (UInt32 i = 0; i < kChannels; ++i) e.names.push_back("Ch " + std::to_string(i + 1));
    return e;
}

// A send stream record of the driver's layout at rate, over the live send
// stream's device entry, with the packet program of PrepareSendDCLs. Fields
// as the driver sets them up for a send stream.
struct PrivateSendStream {
    _VESK_STREAM_STRUCT stream{};
    ytar::vesk::DEVICE_MIDI_BUFFER ring{};
    bool built = false;

    bool build(const _VESK_STREAM_STRUCT& live, UInt32 rate) {
        const VESK_ISOCH_BUFFER_PARAMS params = ComputeIsochBufferParams(rate, kOpMode);
        _VESK_STREAM_STRUCT& s = stream;
        s.state = kStreamAllocated;
        s.direction = kStreamDirectionSend;
        s.interface = gpMUVVESK;
        s.deviceSlot = live.deviceSlot;
        s.deviceEntry = live.deviceEntry;
        s.streamNumber = kMaxStreamsPerDirection;  // none of the driver's
        s.audioChannels = kChannels;
        s.midiPorts = 1;
        s.midiPresent = 1;
        MUVVESK::SetStreamFormat(s, rate);
        s.cip.sid = live.cip.sid;
        s.groupCount = params.sendGroupsPerRing;
        s.packetCount = params.sendGroupsPerRing * params.sendPacketsPerGroup;
        s.midiRings[0] = &ring;
        if (gpMUVVESK->PrepareSendDCLs(&s) != kIOReturnSuccess) return false;
        built = true;
        // As the streams start.
        s.sytDeltaReadIndex = 0xFFFF;
        s.resyncRequest = 1;
        s.state = kStreamStarted;
        return true;
    }
    void release() {
        if (built) gpMUVVESK->CleanupDCLs(&stream);
        built = false;
    }
};

// Where a send stream's next group is and when the bus stamps it.
struct SendCursor {
    ISOCH_GROUP_INFO* groups = nullptr;
    UInt32 groupCount = 0;
    UInt32 next = 0;
    UInt32 time = 0;  // offsets of the next group's last packet

    ISOCH_GROUP_INFO* advance() {
        ISOCH_GROUP_INFO* group = &groups[next];
        group->timestamp = cycleTimerAt(time);
        next = next + 1 == groupCount ? 0 : next + 1;
        time = nextGroupTime(time);
        return group;
    }
};

class Bench {
public:
    // Boots the machine and brings the streams to the state described at the
    // top; empty on success, else what went wrong.
    std::string start() {
        std::string error;
        m_Machine = muvvesk_bench::bootMachine(&error);
        if (!m_Machine) return error;

        inLoop([] { return gpMUVVESK->SetOpMode(kOpMode); });
        auto config = sim::defaultVeskConfig(1);
        config.transmitters.entries = {wideEntry()};
        config.receivers.entries = {wideEntry()};
        m_Machine->addInterface(config);
        bool streaming = eventually([] {
            return inLoop([] {
                return gpMUVVESK->deviceCount() == 1 && gpMUVVESK->readyFlag() == 1 &&
                       gpMUVVESK->sendStreamCount() == 1 && gpMUVVESK->receiveStreamCount() == 1 &&
                       gpMUVVESK->timingLocked();
            });
        });
        if (!streaming) return "the driver did not stream and lock";
        // Send groups filled since the lock: presentation times on the received clock.
        bool sending = eventually([] {
            return inLoop([] { return gpMUVVESK->sendStream(0).expectedCallbackTime != kNoTime; });
        });
        if (!sending) return "the send stream never ran locked";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        inLoop([] {
            gpMUVVESK->sendStream(0).channel->stop();
            gpMUVVESK->receiveStream(0).channel->stop();
            return 0;
        });
        // A callback taken off the bus just before the stop still counts itself in.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!eventually([] { return AtomicLoad(gCACMUVVESK) == 0; })) return "callbacks never finished";

        const _VESK_STREAM_STRUCT& live = gpMUVVESK->sendStream(0);
        const VESK_ISOCH_BUFFER_PARAMS& params = gpMUVVESK->currentParams();
        if (params.sendPacketsPerGroup != kPacketsPerGroup || params.receivePacketsPerGroup != kPacketsPerGroup)
            return "not in operation mode 0";
        if (gpMUVVESK->currentRate() != 48000 || live.audioChannels != kChannels || !live.midiPresent ||
            live.highRateLayout)
            return "the send stream is not 16 channels and MIDI at 48 kHz";
        m_Live = {live.groups, live.groupCount, AtomicLoad(live.nextGroup), live.expectedCallbackTime};

        bool built = inLoop([&] {
            bool ok = m_HighRate.build(live, 192000);
            for (PrivateSendStream& s : m_Interfaces) ok = ok && s.build(live, 192000);
            return ok;
        });
        if (!built) return "no packet program for the 192 kHz send streams";
        m_HighRateCursor = {m_HighRate.stream.groups, m_HighRate.stream.groupCount, 0, live.expectedCallbackTime};
        for (size_t i = 0; i < kInterfaces; ++i) {
            _VESK_STREAM_STRUCT& s = m_Interfaces[i].stream;
            m_InterfaceCursors[i] = {s.groups, s.groupCount, 0, live.expectedCallbackTime};
            AtomicStore(s.coreAudioEngineStarted, 1);  // aligned to the engine at frame 0
        }
        return {};
    }

    void stop() {
        if (gpMUVVESK) inLoop([this] {
                m_HighRate.release();
                for (PrivateSendStream& s : m_Interfaces) s.release();
                return 0;
            });
        m_Machine.reset();
    }

    SendCursor& sendCursor(UInt32 rate) { return rate == 48000 ? m_Live : m_HighRateCursor; }
    PrivateSendStream& interfaceSend(size_t i) { return m_Interfaces[i]; }
    SendCursor& interfaceCursor(size_t i) { return m_InterfaceCursors[i]; }

    static constexpr size_t kInterfaces = 5;

private:
    std::unique_ptr<platform::host::SimMachine> m_Machine;
    SendCursor m_Live;
    PrivateSendStream m_HighRate;
    SendCursor m_HighRateCursor;
    std::array<PrivateSendStream, kInterfaces> m_Interfaces;
    std::array<SendCursor, kInterfaces> m_InterfaceCursors;
};

Bench gBench;
std::string gStartError;

// Holds the work loop's gate and watches the log and the error counters of
// the packet paths over a benchmark's run.
class SteadyState {
public:
    SteadyState() {
        gpMUVVESK->getWorkLoop()->closeGate();
        for (unsigned i = 0; i < 4; ++i) m_Errors[i] = gpMUVVESK->errorCounter(i);
        KernelLog::clear();
    }
    ~SteadyState() { gpMUVVESK->getWorkLoop()->openGate(); }

    // Fails the benchmark when a group logged or counted an error.
    void check(benchmark::State& state) {
        auto lines = KernelLog::lines();
        if (!lines.empty()) {
            m_Message = "logged: " + lines.front();
            state.SkipWithError(m_Message.c_str());
            return;
        }
        for (unsigned i = 0; i < 4; ++i) {
            if (gpMUVVESK->errorCounter(i) != m_Errors[i]) {
                m_Message = "error counter " + std::to_string(i) + " moved";
                state.SkipWithError(m_Message.c_str());
                return;
            }
        }
    }

private:
    UInt32 m_Errors[4];
    std::string m_Message;
};

void setPeriodCounters(benchmark::State& state, double cpuSeconds) {
    muvvesk_bench::setLoadCounters(state, cpuSeconds, kGroupPeriodUs);
}

bool ready(benchmark::State& state) {
    if (!gStartError.empty()) state.SkipWithError(gStartError.c_str());
    return gStartError.empty();
}

// One group of packets from the interface, as it sends them: data packets of
// sytInterval frames with every fourth packet empty, DBC in step from 0.
void fillReceiveGroup(SyntheticStream& s, bool highRate, UInt32* dataPackets) {
    const UInt32 frames = highRate ? 32 : 8;
    const UInt32 blocks = highRate ? frames / 2 : frames;  // two frames a block in the high-rate layout
    const UInt32 dbs = s.stream.cip.dbs;
    std::mt19937 random(3);
    UInt8 dbc = 0;
    UInt16 syt = 0x1000;
    *dataPackets = 0;
    for (UInt32 p = 0; p < s.packetCount(); ++p) {
        if (p % 4 == 3) {
            s.packet(p, dbc, 0xFFFF, 0);
            continue;
        }
        std::vector<UInt32> quadlets;
        for (UInt32 k = 0; k < blocks; ++k) {
            for (UInt32 q = 0; q + 1 < dbs; ++q) quadlets.push_back(0x40000000u | (random() & 0xFFFFFF));
            quadlets.push_back(0x80000000u);  // MIDI slot, no byte
        }
        s.packet(p, dbc, syt, blocks, quadlets);
        dbc = UInt8(dbc + blocks);
        syt = UInt16(syt + 0x1000);
        ++*dataPackets;
    }
}

// Args: rate.
void BM_ReadFirewireBuffers(benchmark::State& state) {
    if (!ready(state)) return;
    const bool highRate = state.range(0) > 96000;
    SyntheticStream s(kChannels, true, highRate, 3, kPacketsPerGroup);
    s.attachEngine(kChannels * 4096);
    UInt32 dataPackets = 0;
    fillReceiveGroup(s, highRate, &dataPackets);
    s.stream.state = kStreamRunning;
    const uint64_t uptime = 10000000000ull;
    double cpuSeconds = 0;
    {
        SteadyState steady;
        gpMUVVESK->SetEngineStartRequested(true);
        const double cpuStart = threadCpuSeconds();
        for (auto _ : state) {
            s.stream.expectedDBC = 0;  // the group's first DBC: the stream stays in step
            gpMUVVESK->ReadFirewireBuffers(&s.group, uptime);
        }
        cpuSeconds = threadCpuSeconds() - cpuStart;
        gpMUVVESK->SetEngineStartRequested(false);
        if (!s.stream.packetsValid || !s.stream.coreAudioEngineStarted)
            state.SkipWithError("the group was not taken into the engine");
        else
            steady.check(state);
    }
    setPeriodCounters(state, cpuSeconds);
    state.counters["data_packets"] = dataPackets;
}

// Args: rate.
void BM_FillFirewireBuffers(benchmark::State& state) {
    if (!ready(state)) return;
    SendCursor& cursor = gBench.sendCursor(UInt32(state.range(0)));
    SteadyState steady;
    // A stream's first group here may carry out the resync asked for at its
    // start, and log it; the run starts after.
    gpMUVVESK->FillFirewireBuffers(cursor.advance());
    KernelLog::clear();
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) gpMUVVESK->FillFirewireBuffers(cursor.advance());
    const double cpuSeconds = threadCpuSeconds() - cpuStart;
    // Data packets a group, over further groups (about 7.5: three cycles in four).
    constexpr UInt32 kSampleGroups = 100;
    UInt32 data = 0;
    for (UInt32 g = 0; g < kSampleGroups; ++g) {
        ISOCH_GROUP_INFO* group = cursor.advance();
        gpMUVVESK->FillFirewireBuffers(group);
        for (UInt32 p = 0; p < kPacketsPerGroup; ++p) data += group->packets[p].dataBlocks != 0;
    }
    steady.check(state);
    setPeriodCounters(state, cpuSeconds);
    state.counters["data_packets"] = double(data) / kSampleGroups;
}

// Five interfaces at 192 kHz, a group period of each: receive, transmit,
// and the engine's conversions of 240 frames each way.
void BM_FiveInterfacesAt192k(benchmark::State& state) {
    if (!ready(state)) return;
    constexpr size_t kInterfaces = Bench::kInterfaces;
    constexpr UInt32 kFramesPerGroup = 192000 / 800;    // 1.25 ms
    constexpr UInt32 kFramesPerBuffer = 32 * 250;       // a whole number of packets
    constexpr UInt32 kEngineSamples = kChannels * 4096;
    std::vector<std::unique_ptr<SyntheticStream>> receive;
    for (size_t i = 0; i < kInterfaces; ++i) {
        receive.push_back(std::make_unique<SyntheticStream>(kChannels, true, true, UInt32(3 + i), kPacketsPerGroup));
        receive.back()->attachEngine(kEngineSamples);
        UInt32 dataPackets = 0;
        fillReceiveGroup(*receive.back(), true, &dataPackets);
        receive.back()->stream.state = kStreamRunning;
    }
    IOAudioStreamFormat format{};
    format.fNumChannels = kChannels;
    std::vector<float> input(size_t(kFramesPerGroup) * kChannels);
    std::vector<float> mix(size_t(kFramesPerBuffer) * kChannels);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (float& f : mix) f = value(random);

    const uint64_t uptime = 10000000000ull;
    double cpuSeconds = 0;
    {
        SteadyState steady;
        gpMUVVESK->SetEngineStartRequested(true);
        for (size_t i = 0; i < kInterfaces; ++i) gpMUVVESK->FillFirewireBuffers(gBench.interfaceCursor(i).advance());
        KernelLog::clear();
        UInt32 frame = 0;
        const double cpuStart = threadCpuSeconds();
        for (auto _ : state) {
            for (size_t i = 0; i < kInterfaces; ++i) {
                SyntheticStream& in = *receive[i];
                in.stream.expectedDBC = 0;
                gpMUVVESK->ReadFirewireBuffers(&in.group, uptime);
                gpMUVVESK->FillFirewireBuffers(gBench.interfaceCursor(i).advance());
                const UInt32 inputFrame = frame % (kEngineSamples / kChannels - kFramesPerGroup);
                VeskConvertInputSamples(in.engine.data(), input.data(), inputFrame, kFramesPerGroup, &format,
                                        nullptr);
                VeskClipOutputSamples(mix.data(), &gBench.interfaceSend(i).stream, frame, kFramesPerGroup,
                                      &format, nullptr, kFramesPerBuffer, 32);
            }
            benchmark::DoNotOptimize(input.data());
            frame = (frame + kFramesPerGroup) % (kFramesPerBuffer - kFramesPerGroup);
        }
        cpuSeconds = threadCpuSeconds() - cpuStart;
        gpMUVVESK->SetEngineStartRequested(false);
        for (const auto& in : receive) {
            if (!in->stream.packetsValid || !in->stream.coreAudioEngineStarted)
                state.SkipWithError("a group was not taken into the engine");
        }
        if (!gBench.interfaceSend(0).stream.coreAudioEngineStarted)
            state.SkipWithError("the send streams left the engine");
        steady.check(state);
    }
    // Each iteration is one group period of bus time for all five.
    setPeriodCounters(state, cpuSeconds);
    state.counters["interfaces"] = double(kInterfaces);
}

BENCHMARK(BM_ReadFirewireBuffers)->ArgName("rate")->Arg(48000)->Arg(192000);
BENCHMARK(BM_FillFirewireBuffers)->ArgName("rate")->Arg(48000)->Arg(192000);
BENCHMARK(BM_FiveInterfacesAt192k);

}  // namespace

int main(int argc, char** argv) {
    return muvvesk_bench::runBenchmarks(argc, argv, "muvvesk_packet_processing_bench", gBench, gStartError);
}
