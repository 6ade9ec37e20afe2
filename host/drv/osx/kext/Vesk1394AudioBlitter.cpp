/*
 * Converts audio samples between floats, 32-bit integers and big-endian labelled quadlets, singly
 * or as whole frames in packet blocks. The plain kernels do one sample at a time and handle what
 * the vector kernels are not given: short runs and misaligned buffers. The vector sets sit in a
 * table ordered best first. The first request for kernels picks one set from processor support and
 * a boot argument, and later requests reuse it.
 */
#include "Vesk1394AudioBlitter.h"

#include "Vesk1394AudioBlitterKernels.h"

#include <IOKit/IOLib.h>
#include <pexpert/pexpert.h>

#if !defined(__SSE2__)
#error "The sample blitters need SSE2 (x86-64)."
#endif

#include <cstdint>
#include <cstring>

namespace {

bool isAligned(const void* p, uintptr_t alignment) {
    // Works only for powers of two: for 4 the mask is 3, so an address ending in 6 leaves 2 and is
    // not aligned.
    return (reinterpret_cast<uintptr_t>(p) & (alignment - 1)) == 0;
}

// --- The plain kernels: a sample at a time, through memcpy, so that any
// alignment is safe.

float loadFloat(const float* p) {
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

void storeQuadlet(void* p, SInt32 sample) {
    const UInt32 quadlet = VeskAM824Quadlet(sample);
    std::memcpy(p, &quadlet, sizeof quadlet);
}

void plainIntToFloat(const int* source, float* destination, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        int sample;
        std::memcpy(&sample, source + i, sizeof sample);
        const float f = VeskInt32ToFloat(sample);
        std::memcpy(destination + i, &f, sizeof f);
    }
}

void plainQuadletsRounded(const float* source, int* destination, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i)
        storeQuadlet(destination + i, VeskFloatToInt24Rounded(loadFloat(source + i)));
}

void plainQuadletsTruncated(const float* source, int* destination, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i)
        storeQuadlet(destination + i, VeskFloatToInt24Truncated(loadFloat(source + i)));
}

void plainClipNormalLayout(const VeskClipFrames& c) {
    const auto convert = c.rounded ? plainQuadletsRounded : plainQuadletsTruncated;
    const float* source = c.source;
    // firstFrame offsets the payload only; source already points at the first frame to convert.
    // The cast makes the product size_t wide.
    UInt8* block = c.payload + size_t(c.firstFrame) * c.blockBytes;
    for (UInt32 f = 0; f < c.frames; ++f, source += c.sourceChannels, block += c.blockBytes)
        convert(source, reinterpret_cast<int*>(block), c.channels);
}

void plainClipHighRateLayout(const VeskClipFrames& c) {
    const float* source = c.source;
    for (UInt32 f = c.firstFrame; f < c.firstFrame + c.frames; ++f, source += c.sourceChannels) {
        UInt8* block = c.payload + size_t(f / 2) * c.blockBytes;
        for (UInt32 ch = 0; ch < c.channels; ++ch)
            storeQuadlet(block + (2 * ch + (f & 1)) * 4, VeskFloatToInt24Truncated(loadFloat(source + ch)));
    }
}

SInt32 loadSample(const UInt8* quadlet) {
    UInt32 big;
    std::memcpy(&big, quadlet, sizeof big);
    return vesk::am824Sample32(OSSwapBigToHostInt32(big));
}

void plainReceiveNormalLayout(const VeskReceiveBlocks& r) {
    const UInt8* block = r.blocks;
    SInt32* out = r.samples;
    for (UInt32 k = 0; k < r.count; ++k, block += r.blockBytes, out += r.channels)
        for (UInt32 c = 0; c < r.channels; ++c) out[c] = loadSample(block + 4 * c);
}

// count is in blocks and each yields two frames, so samples needs room for 2 * count * channels
// values. With two channels, quadlets 0 and 2 form the first frame, 1 and 3 the second.
void plainReceiveHighRateLayout(const VeskReceiveBlocks& r) {
    const UInt8* block = r.blocks;
    SInt32* out = r.samples;
    for (UInt32 k = 0; k < r.count; ++k, block += r.blockBytes, out += 2 * r.channels) {
        for (UInt32 c = 0; c < r.channels; ++c) {
            out[c] = loadSample(block + 8 * c);
            out[r.channels + c] = loadSample(block + 8 * c + 4);
        }
    }
}

constexpr VeskSampleKernels kPlainKernels = {"plain",
                                             plainIntToFloat,
                                             plainQuadletsRounded,
                                             plainClipNormalLayout,
                                             plainClipHighRateLayout,
                                             plainReceiveNormalLayout,
                                             plainReceiveHighRateLayout};

// --- Choosing the instruction set, best first.

bool hasSSE2() { return true; }
bool hasSSSE3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}
bool hasAVX2AndFMA() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

struct InstructionSet {
    const char* name;
    bool (*supported)();
    const VeskSampleKernels& (*kernels)();
};

// The order matters: chooseKernels takes the first supported entry and uses an entry's position as
// the cap. The last entry's test always succeeds, so a search ends there at the latest.
constexpr InstructionSet kSets[] = {
    {"avx2", hasAVX2AndFMA, VeskSampleKernelsAVX2},
    {"ssse3", hasSSSE3, VeskSampleKernelsSSSE3},
    {"sse2", hasSSE2, VeskSampleKernelsSSE2},
};
constexpr unsigned int kSetCount = sizeof kSets / sizeof kSets[0];

// The first set at or below the cap that the processor supports.
const VeskSampleKernels* chooseKernels() {
    unsigned int first = 0;
    char cap[16] = "";
    // muvx_simd=ssse3 makes first 1, so AVX2 is passed over even where supported, and a processor
    // without SSSE3 gets sse2.
    if (PE_parse_boot_argn("muvx_simd", cap, sizeof cap)) {
        while (first < kSetCount && std::strcmp(cap, kSets[first].name) != 0) ++first;
        if (first == kSetCount) {
            IOLog("MUVVESK: muvx_simd=%s is not avx2, ssse3 or sse2: ignored\n", cap);
            first = 0;
        }
    }
    for (unsigned int i = first; i < kSetCount; ++i)
        if (kSets[i].supported()) return &kSets[i].kernels();
    return &VeskSampleKernelsSSE2();
}

}  // namespace

const VeskSampleKernels& VeskSampleKernelsPlain() { return kPlainKernels; }

const VeskSampleKernels& VeskSampleKernelsInUse() {
    static const VeskSampleKernels* const chosen = chooseKernels();
    return *chosen;
}

// Lists supported sets best first, regardless of the muvx_simd cap and without the plain kernels.
// Returns how many were stored, at most max.
unsigned int VeskSupportedSampleKernels(const VeskSampleKernels** sets, unsigned int max) {
    unsigned int n = 0;
    for (const InstructionSet& set : kSets)
        if (n < max && set.supported()) sets[n++] = &set.kernels();
    return n;
}

void NativeInt32ToFloat32_X86(const int* source, float* destination, unsigned int count) {
    const bool vector = count >= 4 && isAligned(source, 4) && isAligned(destination, 4);
    (vector ? VeskSampleKernelsInUse() : kPlainKernels).intToFloat(source, destination, count);
}

void Float32ToSwapInt24_In_32_X86(const float* source, int* destination, unsigned int count) {
    // Unlike the input conversion, the path taken here changes the result: 0.75 of a 24-bit step
    // becomes 0 in a run of three, but 1 in an aligned run of four.
    if (count < 4 || !isAligned(source, 4)) {
        plainQuadletsTruncated(source, destination, count);
        return;
    }
    // Must stay alive until the kernel call below has returned.
    VeskRoundDownScope roundDown;
    VeskSampleKernelsInUse().floatToQuadletsRounded(source, destination, count);
}
