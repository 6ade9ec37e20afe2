// Sample conversion beside memcpy of the same bytes (4 per sample either
// way): the two blitters over long runs, and the engine's conversions as
// the audio service calls them (an I/O cycle of 512 frames), at 48 kHz in
// the normal layout and at 192 kHz in the high-rate one. The label names
// the instruction set in use (the boot argument muvx_simd, on this machine
// the environment variable MUVX_SIMD, caps it: avx2, ssse3 or sse2).
#include "Vesk1394AudioBlitter.h"
#include "Vesk1394AudioBlitterKernels.h"
#include "Vesk1394AudioClip.h"
#include "VeskIsochPort.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr UInt32 kCycleFrames = 512;

void fillRandom(float* v, size_t count) {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (size_t i = 0; i < count; ++i) v[i] = value(random);
}

void fillRandom(int* v, size_t count) {
    std::mt19937 random(2);
    for (size_t i = 0; i < count; ++i) v[i] = static_cast<int>(random() & 0xFFFFFF00u);
}

template <class T>
std::vector<T> randomVector(size_t count) {
    std::vector<T> v(count);
    fillRandom(v.data(), count);
    return v;
}

// Source and destination of count 4-byte elements in one block, both on a
// cache line, half a page apart beyond whole pages: when destination minus
// source is a small multiple of 4096, loads look as if they hit the stores
// just made (the same low 12 address bits), and memcpy and the
// conversions alike slow down by amounts that differ from run to run.
template <class S, class D>
class PlacedBuffers {
public:
    explicit PlacedBuffers(size_t count) {
        const size_t pages = (count * 4 + 4095) / 4096 * 4096;
        fBytes.assign(64 + pages + 2048 + count * 4, 0);
        const auto base = (reinterpret_cast<uintptr_t>(fBytes.data()) + 63) & ~uintptr_t(63);
        source = reinterpret_cast<S*>(base);
        destination = reinterpret_cast<D*>(base + pages + 2048);
        fillRandom(source, count);
    }
    S* source;
    D* destination;

private:
    std::vector<unsigned char> fBytes;
};

void setCounters(benchmark::State& state, size_t samples) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(samples));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples) * 4);
    state.SetLabel(VeskSampleKernelsInUse().name);
}

void BM_Memcpy(benchmark::State& state) {
    const size_t samples = size_t(state.range(0));
    PlacedBuffers<float, int> b(samples);
    for (auto _ : state) {
        std::memcpy(b.destination, b.source, samples * 4);
        benchmark::DoNotOptimize(b.destination);
        benchmark::ClobberMemory();
    }
    setCounters(state, samples);
}

void BM_NativeInt32ToFloat32(benchmark::State& state) {
    const size_t samples = size_t(state.range(0));
    PlacedBuffers<int, float> b(samples);
    for (auto _ : state) {
        NativeInt32ToFloat32_X86(b.source, b.destination, unsigned(samples));
        benchmark::DoNotOptimize(b.destination);
        benchmark::ClobberMemory();
    }
    setCounters(state, samples);
}

void BM_Float32ToSwapInt24(benchmark::State& state) {
    const size_t samples = size_t(state.range(0));
    PlacedBuffers<float, int> b(samples);
    for (auto _ : state) {
        Float32ToSwapInt24_In_32_X86(b.source, b.destination, unsigned(samples));
        benchmark::DoNotOptimize(b.destination);
        benchmark::ClobberMemory();
    }
    setCounters(state, samples);
}

// Samples: a frame of 8 channels, an I/O cycle of 512 such frames, a long run.
BENCHMARK(BM_Memcpy)->Arg(8)->Arg(4096)->Arg(65536);
BENCHMARK(BM_NativeInt32ToFloat32)->Arg(8)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Float32ToSwapInt24)->Arg(8)->Arg(4096)->Arg(65536);

IOAudioStreamFormat formatWith(UInt32 channels) {
    IOAudioStreamFormat f{};
    f.fNumChannels = channels;
    return f;
}

// A send stream of channels + MIDI, aligned to the engine, with
// framesPerPacket frames per packet over a ring of framesPerBuffer frames.
struct SendRing {
    SendRing(UInt32 channels, UInt32 framesPerBuffer, UInt32 framesPerPacket, bool highRate)
        : packets(framesPerBuffer / framesPerPacket) {
        const UInt32 blockQuadlets = channels + 1;
        const UInt32 blockBytes = (highRate ? blockQuadlets + channels : blockQuadlets) * 4;
        const UInt32 blocks = highRate ? framesPerPacket / 2 : framesPerPacket;
        storage.assign(size_t(packets) * (8 + blocks * blockBytes), 0);
        for (UInt32 k = 0; k < packets; ++k)
            addresses.push_back(&storage[k * (8 + blocks * blockBytes)]);
        std::memset(&record, 0, sizeof record);
        record.audioChannels = channels;
        record.midiPresent = 1;
        record.blockQuadlets = blockQuadlets;
        record.highRateLayout = highRate ? 1 : 0;
        record.packetCount = packets;
        record.dataBufferAddresses = addresses.data();
        record.coreAudioEngineStarted = 1;
    }
    UInt32 packets;
    std::vector<UInt8> storage;
    std::vector<UInt8*> addresses;
    _VESK_STREAM_STRUCT record;
};

// Args: channels, samples per frame maximum (8 at 48 kHz; 32 at 192 kHz,
// high-rate layout). 2 channels take the truncating path, 8 at 48 kHz the
// rounding one.
void BM_ClipOutputSamples(benchmark::State& state) {
    const auto channels = UInt32(state.range(0));
    const auto framesPerPacket = UInt32(state.range(1));
    const bool highRate = framesPerPacket > 16;
    const UInt32 framesPerBuffer = framesPerPacket * 1000;
    SendRing ring(channels, framesPerBuffer, framesPerPacket, highRate);
    const std::vector<float> mix = randomVector<float>(size_t(framesPerBuffer) * channels);
    const IOAudioStreamFormat format = formatWith(channels);
    UInt32 first = 0;
    for (auto _ : state) {
        VeskClipOutputSamples(mix.data(), &ring.record, first, kCycleFrames, &format, nullptr,
                              framesPerBuffer, framesPerPacket);
        benchmark::ClobberMemory();
        first = (first + kCycleFrames) % (framesPerBuffer - kCycleFrames);
    }
    setCounters(state, size_t(kCycleFrames) * channels);
}

void BM_ConvertInputSamples(benchmark::State& state) {
    const auto channels = UInt32(state.range(0));
    const UInt32 framesPerBuffer = 8000;
    const std::vector<int> input = randomVector<int>(size_t(framesPerBuffer) * channels);
    std::vector<float> out(size_t(kCycleFrames) * channels);
    const IOAudioStreamFormat format = formatWith(channels);
    UInt32 first = 0;
    for (auto _ : state) {
        VeskConvertInputSamples(input.data(), out.data(), first, kCycleFrames, &format, nullptr);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        first = (first + kCycleFrames) % (framesPerBuffer - kCycleFrames);
    }
    setCounters(state, size_t(kCycleFrames) * channels);
}

// memcpy of the same bytes as one I/O cycle of each conversion.
void BM_MemcpyCycle(benchmark::State& state) {
    const size_t samples = size_t(kCycleFrames) * size_t(state.range(0));
    PlacedBuffers<float, float> b(samples);
    for (auto _ : state) {
        std::memcpy(b.destination, b.source, samples * 4);
        benchmark::DoNotOptimize(b.destination);
        benchmark::ClobberMemory();
    }
    setCounters(state, samples);
}

BENCHMARK(BM_MemcpyCycle)->Arg(2)->Arg(8)->Arg(16);
BENCHMARK(BM_ClipOutputSamples)->Args({2, 8})->Args({8, 8})->Args({8, 32})->Args({16, 32});
BENCHMARK(BM_ConvertInputSamples)->Arg(2)->Arg(8)->Arg(16);

}  // namespace
