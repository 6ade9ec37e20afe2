// Every instruction set's kernels against the plain ones, byte for byte:
// sizes from 0 to a few thousand, every alignment, edge values (NaN,
// infinities, denormals, halves, full scale) in every lane, and each of
// the caller's four rounding modes; the receive kernels over every packet
// shape. Only the sets this processor runs are
// checked; the test says which.
#include "Vesk1394AudioBlitter.h"
#include "Vesk1394AudioBlitterKernels.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr float kLsb = 1.0f / 8388608.0f;

std::vector<const VeskSampleKernels*> setsToCheck() {
    const VeskSampleKernels* sets[8];
    const unsigned int n = VeskSupportedSampleKernels(sets, 8);
    std::vector<const VeskSampleKernels*> result(sets, sets + n);
    static bool said = false;
    if (!said) {
        std::string names;
        for (const char* name : {"avx2", "ssse3", "sse2"}) {
            bool supported = false;
            for (const VeskSampleKernels* set : result) supported |= std::strcmp(set->name, name) == 0;
            names += std::string(" ") + name + (supported ? "" : " (not on this processor: not checked)");
        }
        std::printf("Sample kernels checked against the plain ones:%s\n", names.c_str());
        said = true;
    }
    return result;
}

std::vector<float> edgeFloats() {
    const float inf = std::numeric_limits<float>::infinity();
    const float denormMin = std::numeric_limits<float>::denorm_min();
    const float normalMin = std::numeric_limits<float>::min();
    const float max = std::numeric_limits<float>::max();
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f,
                            std::nextafter(1.0f, 0.0f), -std::nextafter(1.0f, 0.0f), 1.0f - kLsb,
                            -1.0f + kLsb, 8388607.5f * kLsb, 8388606.5f * kLsb, -8388607.5f * kLsb,
                            std::nextafter(0.5f, 0.0f) * kLsb, std::nextafter(0.5f, 1.0f) * kLsb,
                            255.99998f, 256.0f, -256.0f, -256.00003f, 1e10f, -1e10f, max, -max, inf,
                            -inf, std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::signaling_NaN(), denormMin, -denormMin,
                            std::nextafter(normalMin, 0.0f), -std::nextafter(normalMin, 0.0f), normalMin,
                            -normalMin};
    for (int k = -6; k <= 6; ++k) v.push_back((float(k) + 0.5f) * kLsb);  // halves
    for (float k : {4194303.5f, 4194304.5f, -4194304.5f, 1048575.5f}) v.push_back(k * kLsb);
    UInt32 nanBits = 0x7FA12345;  // a NaN with a payload
    float nan;
    std::memcpy(&nan, &nanBits, 4);
    v.push_back(nan);
    return v;
}

std::vector<int> edgeInts() {
    return {0, 1, -1, 0x100, -0x100, INT32_MIN, INT32_MAX, 0x7FFFFF00, 0x40000000, 0x01000001,
            0x01000003, -0x01000003, 0x12345600, 0x00FFFFFF, static_cast<int>(0x80000100u)};
}

// count elements for a run, at any byte alignment: edge values in
// shuffled lanes between random ones (random audio, and random bit
// patterns).
template <class T>
void fill(void* out, size_t count, const std::vector<T>& edges, std::mt19937& random) {
    for (size_t i = 0; i < count; ++i) {
        const UInt32 r = random();
        T value;
        if (r % 3 == 0) {
            value = edges[random() % edges.size()];
        } else if (r % 3 == 1) {
            const UInt32 bits = random();
            std::memcpy(&value, &bits, 4);
        } else if constexpr (std::is_same_v<T, float>) {
            value = std::uniform_real_distribution<float>(-1.2f, 1.2f)(random);
        } else {
            value = static_cast<int>(random() & 0xFFFFFF00u);
        }
        std::memcpy(static_cast<UInt8*>(out) + 4 * i, &value, 4);
    }
}

// The caller's MXCSR for one block: its rounding mode, every exception
// masked.
class CallerRounding {
public:
    explicit CallerRounding(unsigned int mode) : fSaved(_mm_getcsr()) {
        _mm_setcsr((fSaved & ~(_MM_ROUND_MASK | _MM_EXCEPT_MASK)) | _MM_MASK_MASK | mode);
    }
    ~CallerRounding() { _mm_setcsr(fSaved); }

private:
    unsigned int fSaved;
};

constexpr unsigned int kModes[] = {_MM_ROUND_NEAREST, _MM_ROUND_DOWN, _MM_ROUND_UP, _MM_ROUND_TOWARD_ZERO};

// Element counts: every one to 300, then a few thousand around powers of two.
std::vector<unsigned int> runLengths() {
    std::vector<unsigned int> v;
    for (unsigned int n = 0; n <= 300; ++n) v.push_back(n);
    for (unsigned int n : {511u, 512u, 513u, 1023u, 1024u, 1031u, 2047u, 2048u, 2049u, 4095u, 4096u, 4103u})
        v.push_back(n);
    return v;
}

// Element offsets of source and destination from a 64-byte boundary: all
// of them for short runs, eight pairs that change with the length otherwise.
std::vector<std::pair<size_t, size_t>> offsetsFor(unsigned int count) {
    std::vector<std::pair<size_t, size_t>> v;
    for (size_t s = 0; s < 8; ++s) {
        if (count < 24) {
            for (size_t d = 0; d < 8; ++d) v.push_back({s, d});
        } else {
            v.push_back({s, (s * 3 + count) % 8});
        }
    }
    return v;
}

// Bytes with a guard on both sides, element 0 on a 64-byte boundary.
class Buffer {
public:
    explicit Buffer(size_t bytes) : fBytes(bytes + 3 * kGuard, kFill), fUsed(bytes + 2 * kGuard) {
        fBase = (64 - reinterpret_cast<uintptr_t>(fBytes.data()) % 64) % 64 + kGuard;
    }
    UInt8* at(size_t byteOffset) { return fBytes.data() + fBase + byteOffset; }
    void reset() { std::fill(fBytes.begin(), fBytes.end(), kFill); }
    // The same bytes from one guard's start to the other's end.
    bool operator==(const Buffer& other) const {
        return fUsed == other.fUsed &&
               std::memcmp(&fBytes[fBase - kGuard], &other.fBytes[other.fBase - kGuard], fUsed) == 0;
    }

private:
    static constexpr size_t kGuard = 64;
    static constexpr UInt8 kFill = 0xA5;
    std::vector<UInt8> fBytes;
    size_t fUsed;
    size_t fBase;
};

// Runs a conversion with MXCSR as its callers leave it: the caller's mode,
// or rounding toward -inf over it (VeskRoundDownScope) where the kernel
// needs that.
template <class Run>
void asCalled(bool roundDown, Run run) {
    if (roundDown) {
        VeskRoundDownScope scope;
        run();
    } else {
        run();
    }
}

struct RunKernel {
    const char* what;
    bool roundDown;          // runs inside VeskRoundDownScope
    bool anyDestinationByte; // the destination need not be 4-byte aligned
};

// A run kernel of each set against the plain one over the same source.
template <class S, class D, class Pick>
void expectRunsAgree(const RunKernel& kernel, Pick pick, const std::vector<S>& edges) {
    const std::vector<const VeskSampleKernels*> sets = setsToCheck();
    std::mt19937 random(29);
    const size_t kMaxBytes = (4103 + 8) * 4 + 4;
    Buffer source(kMaxBytes), plain(kMaxBytes), vector(kMaxBytes);
    for (unsigned int mode : kModes) {
        CallerRounding caller(mode);
        for (unsigned int count : runLengths()) {
            if (count < 4) continue;  // the kernels' precondition: shorter runs are plain
            for (auto [s, d] : offsetsFor(count)) {
                const size_t out = 4 * d + (kernel.anyDestinationByte ? count % 4 : 0);
                S* in = reinterpret_cast<S*>(source.at(4 * s));
                fill(in, count, edges, random);
                plain.reset();
                asCalled(kernel.roundDown, [&] {
                    pick(VeskSampleKernelsPlain())(in, reinterpret_cast<D*>(plain.at(out)), count);
                });
                for (const VeskSampleKernels* set : sets) {
                    vector.reset();
                    asCalled(kernel.roundDown,
                             [&] { pick(*set)(in, reinterpret_cast<D*>(vector.at(out)), count); });
                    ASSERT_TRUE(vector == plain)
                        << kernel.what << ", " << set->name << ": mode " << mode << ", " << count
                        << " elements, source +" << s << ", destination byte +" << out;
                }
            }
        }
    }
}

TEST(SampleKernels, IntToFloatAgreesWithPlain) {
    expectRunsAgree<int, float>({"int to float", false, false},
                                [](const VeskSampleKernels& k) { return k.intToFloat; }, edgeInts());
}

TEST(SampleKernels, RoundedQuadletsAgreeWithPlain) {
    expectRunsAgree<float, int>({"rounded quadlets", true, true},
                                [](const VeskSampleKernels& k) { return k.floatToQuadletsRounded; },
                                edgeFloats());
}

// Clip kernels over packets of every shape the streams take: 1 to 20
// channels, with and without MIDI, a mix buffer of as many or more
// channels (and one off the 4-byte grid), every start frame parity and
// every frame count of a packet.
void expectClipsAgree(bool highRate) {
    const std::vector<const VeskSampleKernels*> sets = setsToCheck();
    const std::vector<float> edges = edgeFloats();
    std::mt19937 random(31);
    constexpr UInt32 kFrames = 36;
    for (unsigned int mode : kModes) {
        CallerRounding caller(mode);
        for (UInt32 channels = 1; channels <= 20; ++channels) {
            for (UInt32 extra : {0u, 3u}) {
                for (bool midi : {false, true}) {
                    for (size_t sourceByte : {size_t(0), size_t(4), size_t(2)}) {
                        const UInt32 sourceChannels = channels + extra;
                        const UInt32 blockQuadlets = (highRate ? 2 * channels : channels) + midi;
                        Buffer mix(size_t(kFrames) * sourceChannels * 4 + 8);
                        const size_t packetBytes = size_t(kFrames) * blockQuadlets * 4;
                        Buffer plain(packetBytes), vector(packetBytes);
                        VeskClipFrames c{};
                        c.source = reinterpret_cast<const float*>(mix.at(sourceByte));
                        fill(mix.at(sourceByte), size_t(kFrames) * sourceChannels, edges, random);
                        c.sourceChannels = sourceChannels;
                        c.channels = channels;
                        c.blockBytes = blockQuadlets * 4;
                        c.rounded = !highRate && channels >= 4 && sourceByte % 4 == 0;
                        for (UInt32 first = 0; first < 4; ++first) {
                            for (UInt32 frames = 0; first + frames <= kFrames; frames += 1 + frames / 8) {
                                c.firstFrame = first;
                                c.frames = frames;
                                auto clip = [&](const VeskSampleKernels& k, Buffer& out) {
                                    out.reset();
                                    c.payload = out.at(0);
                                    asCalled(c.rounded, [&] {
                                        (highRate ? k.clipHighRateLayout : k.clipNormalLayout)(c);
                                    });
                                };
                                clip(VeskSampleKernelsPlain(), plain);
                                for (const VeskSampleKernels* set : sets) {
                                    clip(*set, vector);
                                    ASSERT_TRUE(vector == plain)
                                        << set->name << ": mode " << mode << ", " << channels << " of "
                                        << sourceChannels << " channels, MIDI " << midi << ", source byte +"
                                        << sourceByte << ", frames " << first << " to " << first + frames;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// Receive kernels over packets of every shape: 1 to 20 channels, with and
// without MIDI, 0 to 20 blocks, the packet at any byte and the samples at
// any element of a vector. Quadlets are random bits and edge samples under
// every label; the guards show that nothing past the samples is written.
void expectReceivesAgree(bool highRate) {
    const std::vector<const VeskSampleKernels*> sets = setsToCheck();
    const std::vector<int> edges = {0x40000000, 0x407FFFFF, 0x40800000, 0x40FFFFFF, 0x00000001,
                                    static_cast<int>(0x80FFFFFFu), static_cast<int>(0xFF800000u), -1};
    std::mt19937 random(37);
    constexpr UInt32 kMaxBlocks = 20;
    for (UInt32 channels = 1; channels <= 20; ++channels) {
        const UInt32 audioQuadlets = (highRate ? 2 : 1) * channels;
        for (bool midi : {false, true}) {
            const UInt32 blockBytes = (audioQuadlets + midi) * 4;
            Buffer packet(size_t(kMaxBlocks) * blockBytes + 4);
            const size_t samplesBytes = size_t(kMaxBlocks) * audioQuadlets * 4 + 32;
            Buffer plain(samplesBytes), vector(samplesBytes);
            for (size_t packetByte : {size_t(0), size_t(4), size_t(1)}) {
                fill(packet.at(packetByte), size_t(kMaxBlocks) * blockBytes / 4, edges, random);
                for (UInt32 count = 0; count <= kMaxBlocks; ++count) {
                    for (size_t first = 0; first < 8; first += 1 + count % 3) {
                        VeskReceiveBlocks r{packet.at(packetByte), blockBytes, channels, count, nullptr};
                        auto receive = [&](const VeskSampleKernels& k, Buffer& out) {
                            out.reset();
                            r.samples = reinterpret_cast<SInt32*>(out.at(4 * first));
                            (highRate ? k.receiveHighRateLayout : k.receiveNormalLayout)(r);
                        };
                        receive(VeskSampleKernelsPlain(), plain);
                        for (const VeskSampleKernels* set : sets) {
                            receive(*set, vector);
                            ASSERT_TRUE(vector == plain)
                                << set->name << ": " << channels << " channels, MIDI " << midi << ", packet byte +"
                                << packetByte << ", " << count << " blocks to element +" << first;
                        }
                    }
                }
            }
        }
    }
}

TEST(SampleKernels, ReceiveKernelsAgreeWithPlain) {
    expectReceivesAgree(false);
    expectReceivesAgree(true);
}

TEST(SampleKernels, NormalLayoutClipAgreesWithPlain) { expectClipsAgree(false); }

TEST(SampleKernels, HighRateLayoutClipAgreesWithPlain) { expectClipsAgree(true); }

}  // namespace
