// Received isochronous groups into the driver's receive processing
// (MUVVESK::ReadFirewireBuffers), as the group callback hands them over: a
// receive stream record of the driver's own packet format at any rate, any
// channel count, with and without MIDI, both layouts, as timing reference
// or not, with and without an engine buffer, and up to 24 groups in a row so
// that the timing recovery's state (its SYT deltas, lock and alignment)
// follows what the packets say. Packets are well formed, lie about one
// header field or length, or are raw bytes. The machine has one interface
// whose own streams are stopped: this target is the only caller.
// Oracle: the sanitizers, and positions and indices the driver publishes
// stay inside their buffers.
#include "FuzzMachine.h"
#include "VeskInterfaceDevice.h"
#include "VeskUtils.h"
#include "tests/SyntheticStream.h"
#include "tests/WorkLoopCalls.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using muvvesk_test::inLoop;

constexpr UInt32 kStates[] = {kStreamStarted, kStreamPriming, kStreamLocked, kStreamRunning, kStreamAligned};
constexpr UInt32 kMaxGroups = 24;
constexpr uint64_t kPacketNs = 125000;

// Cycle-timer form of a cycle count within the 8 s wrap.
UInt32 cycleTimer(UInt32 cycle) {
    cycle %= 64000;
    return (cycle / 8000) << 25 | (cycle % 8000) << 12;
}

struct Cursor {
    UInt8 dbc;
    UInt16 syt;
    UInt16 sytStep;
};

// Packet i of the group, from the next bytes of the input.
void writePacket(FuzzedDataProvider& in, SyntheticStream& s, UInt32 i, Cursor& at) {
    const UInt32 dbs = s.stream.cip.dbs;
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            s.packet(i, at.dbc, 0xFFFF, 0);
            return;
        case 3: {
            std::vector<UInt8> raw = in.ConsumeBytes<UInt8>(s.buffers[i].size());
            std::fill(s.buffers[i].begin(), s.buffers[i].end(), 0);
            std::copy(raw.begin(), raw.end(), s.buffers[i].begin());
            return;
        }
        default:
            break;
    }
    const bool lie = in.ConsumeBool();
    const UInt32 blocks = in.ConsumeIntegralInRange<UInt32>(0, s.stream.samplesPerFrameMax + 2);
    // A short pattern of quadlets repeated over the blocks: samples and MIDI labels.
    std::vector<UInt32> pattern(in.ConsumeIntegralInRange(1, 8));
    for (UInt32& q : pattern) q = in.ConsumeIntegral<UInt32>();
    std::vector<UInt32> quadlets(size_t(blocks) * dbs);
    for (size_t k = 0; k < quadlets.size(); ++k) quadlets[k] = pattern[k % pattern.size()];
    const UInt16 syt = in.ConsumeBool() ? 0xFFFF : at.syt;
    if (lie) {
        const UInt8 fmt = in.ConsumeBool() ? 0x90 : in.ConsumeIntegral<UInt8>();
        const UInt8 fdf = in.ConsumeBool() ? 0xFF : in.ConsumeIntegral<UInt8>();
        const int lieDbs = in.ConsumeBool() ? -1 : in.ConsumeIntegral<UInt8>();
        const int length = in.ConsumeBool() ? -1 : in.ConsumeIntegral<UInt16>();
        s.packet(i, in.ConsumeIntegral<UInt8>(), syt, blocks, quadlets, fmt, fdf, lieDbs, length);
    } else {
        s.packet(i, at.dbc, syt, blocks, quadlets);
    }
    at.dbc = UInt8(at.dbc + blocks);
    at.syt = UInt16(at.syt + at.sytStep + in.ConsumeIntegralInRange(-64, 64));
}

// A ring index the driver stored is inside the ring; one it did not write
// stays as the client left it.
void check(const SyntheticStream& s, const UInt32 (&ringIndexBefore)[8]) {
    const UInt32 samples = s.stream.engineBufferSize / 4;
    if (samples && s.stream.engineWritePosition >= samples)
        muvx_fuzz::fail("engine write position %u outside the buffer of %u samples",
                        s.stream.engineWritePosition, samples);
    for (unsigned int r = 0; r < 8; ++r) {
        const UInt32 index = s.rings[r].writeIndex;
        if (index != ringIndexBefore[r] && index >= ytar::vesk::DEVICE_MIDI_BUFFER::kEntries)
            muvx_fuzz::fail("MIDI ring write index %u outside the ring", index);
    }
    if (s.stream.expectedDBC > 256) muvx_fuzz::fail("expected DBC %u", s.stream.expectedDBC);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    muvx_fuzz::machine(1);
    muvx_fuzz::quietStreams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const UInt32 rate = in.PickValueInArray(ytar::vesk::kRates).rate;
    const UInt32 channels = in.ConsumeIntegralInRange<UInt32>(0, 32);
    const bool midi = channels == 0 || in.ConsumeBool();  // a stream has at least one quadlet a block
    const bool reference = in.ConsumeBool();
    const UInt32 perGroup = inLoop([] { return gpMUVVESK->currentParams().receivePacketsPerGroup; });
    const UInt32 referenceNumber = inLoop([] { return gpMUVVESK->timingReferenceStream(); });
    SyntheticStream s(channels, midi, false, reference ? referenceNumber : (referenceNumber + 1) % 8, perGroup);
    s.setFormat(rate);
    s.stream.state = in.PickValueInArray(kStates);
    s.stream.expectedDBC = in.ConsumeBool() ? 256 : in.ConsumeIntegral<UInt8>();
    if (in.ConsumeBool()) {
        s.attachEngine(in.ConsumeIntegralInRange<UInt32>(1, 512) * std::max<UInt32>(channels, 1));
        s.stream.engineWritePosition = in.ConsumeIntegral<UInt32>() % (s.stream.engineBufferSize / 4);
        s.stream.coreAudioEngineStarted = in.ConsumeBool();
    }
    // A client may scribble on the ring's index: it is shared memory.
    s.rings[in.ConsumeIntegralInRange(0, 7)].writeIndex = in.ConsumeIntegral<UInt32>();
    const bool startRequested = in.ConsumeBool();
    inLoop([startRequested] {
        gpMUVVESK->ResetTimingRecovery();
        gpMUVVESK->SetEngineStartRequested(startRequested);
        return 0;
    });

    Cursor at{in.ConsumeIntegral<UInt8>(), in.ConsumeIntegral<UInt16>(),
              UInt16(GetSYTIntervalBySampleRate(rate) * SampleRateToSYTDifference(rate))};
    UInt32 cycle = in.ConsumeIntegral<UInt32>();
    uint64_t uptime = in.ConsumeIntegralInRange<uint64_t>(0, 1ull << 50);
    const UInt32 groups = in.ConsumeIntegralInRange<UInt32>(1, kMaxGroups);
    for (UInt32 g = 0; g < groups && in.remaining_bytes() > 0; ++g) {
        for (UInt32 p = 0; p < perGroup; ++p) writePacket(in, s, p, at);
        // Mostly the next group's time; sometimes a skip, as when groups are lost.
        const UInt32 skipped = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<UInt32>(0, 200);
        cycle += perGroup * (1 + skipped);
        uptime += perGroup * (1 + skipped) * kPacketNs;
        s.stamp.timeStamp = in.ConsumeBool() ? cycleTimer(cycle) : in.ConsumeIntegral<UInt32>();
        s.group.timestampDCL = in.ConsumeBool() ? &s.stamp : nullptr;
        UInt32 ringIndexBefore[8];
        for (unsigned int r = 0; r < 8; ++r) ringIndexBefore[r] = s.rings[r].writeIndex;
        inLoop([&] {
            gpMUVVESK->ReadFirewireBuffers(&s.group, uptime);
            return 0;
        });
        check(s, ringIndexBefore);
    }
    inLoop([] {
        gpMUVVESK->SetEngineStartRequested(false);
        gpMUVVESK->ResetTimingRecovery();
        return 0;
    });
    return 0;
}
