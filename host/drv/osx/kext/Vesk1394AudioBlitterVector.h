// The blitters' vector kernels, written once over a set of lanes and
// compiled once per instruction set: each Vesk1394AudioBlitter_<set>.cpp
// defines VESK_TARGET as its set's target attribute and includes this file.
// A kernel extension is built for the baseline processor, so the attribute
// goes on every function instead of a -march on the build. Everything here
// has internal linkage: no set's copy of a function can stand in for
// another's at link time.
//
// A set of lanes V gives: F and I (kLanes floats and ints), load and store
// (any alignment), floats (ints x 2^-31), rounded and truncated (floats to
// output quadlets), samples (input quadlets to engine samples), interleave
// and deinterleave, and Narrow, the four-lane set to fall back on below
// kLanes elements.
#pragma once

#ifndef VESK_TARGET
#error "Define VESK_TARGET before including the blitter's vector kernels."
#endif

#include "Vesk1394AudioBlitter.h"
#include "Vesk1394AudioBlitterKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

constexpr float kToInt24 = 8388608.0f;                // 2^23
constexpr float kInt32ToUnit = 1.0f / 2147483648.0f;  // 2^-31

// Four lanes in 128-bit registers. kShuffleBytes (SSSE3): one byte shuffle
// packs a quadlet. kFusedMultiplyAdd (FMA): x x 2^23 + 0.5 in one step,
// the same value since the product is exact.
template <bool kShuffleBytes, bool kFusedMultiplyAdd>
struct Lanes4 {
    using F = __m128;
    using I = __m128i;
    using Narrow = Lanes4;
    static constexpr unsigned int kLanes = 4;

    VESK_TARGET static F load(const float* p) { return _mm_loadu_ps(p); }
    VESK_TARGET static I load(const int* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    VESK_TARGET static void store(float* p, F v) { _mm_storeu_ps(p, v); }
    VESK_TARGET static void store(int* p, I v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

    VESK_TARGET static F floats(I samples) {
        return _mm_mul_ps(_mm_cvtepi32_ps(samples), _mm_set1_ps(kInt32ToUnit));
    }
    // Needs rounding toward -inf (VeskRoundDownScope).
    VESK_TARGET static I rounded(F x) {
        const F scale = _mm_set1_ps(kToInt24), half = _mm_set1_ps(0.5f);
        F v;
        if constexpr (kFusedMultiplyAdd) {
            v = _mm_fmadd_ps(x, scale, half);
        } else {
            v = _mm_add_ps(_mm_mul_ps(x, scale), half);
        }
        return quadlets(_mm_cvtps_epi32(clamp(v)));
    }
    VESK_TARGET static I truncated(F x) {
        return quadlets(_mm_cvttps_epi32(clamp(_mm_mul_ps(x, _mm_set1_ps(kToInt24)))));
    }
    // [a0 b0 a1 b1] and [a2 b2 a3 b3].
    VESK_TARGET static void interleave(F a, F b, F* low, F* high) {
        *low = _mm_unpacklo_ps(a, b);
        *high = _mm_unpackhi_ps(a, b);
    }
    // [a0 a2 b0 b2] and [a1 a3 b1 b3].
    VESK_TARGET static void deinterleave(I a, I b, I* even, I* odd) {
        const F fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
        *even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
        *odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // [a0 a2 a1 a3]: two frames of two channels, frame by frame.
    VESK_TARGET static I framesOfPairs(I a) { return _mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)); }

    // [a0 a1 b0 b1] from two floats at a and two at b.
    VESK_TARGET static F pairs(const float* a, const float* b) {
        return _mm_loadh_pi(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
                            reinterpret_cast<const __m64*>(b));
    }
    // [a0 b0 a1 b1] from the same.
    VESK_TARGET static F interleavedPairs(const float* a, const float* b) {
        const F v = pairs(a, b);
        return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 2, 0));
    }
    // Lanes 0-1 to a, 2-3 to b.
    VESK_TARGET static void storePairs(int* a, int* b, I v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(a), v);
        _mm_storeh_pi(reinterpret_cast<__m64*>(b), _mm_castsi128_ps(v));
    }

    // The 24-bit range. A NaN stays NaN (max and min return their second
    // operand when one is NaN) and converts to 0x80000000, whose 24 bits
    // are 0: the sample of a NaN.
    VESK_TARGET static F clamp(F v) {
        return _mm_min_ps(_mm_set1_ps(8388607.0f), _mm_max_ps(_mm_set1_ps(-8388608.0f), v));
    }
    // The 24-bit sample of a big-endian quadlet in the upper three bytes,
    // the low byte 0.
    VESK_TARGET static I samples(I quadlets) {
        if constexpr (kShuffleBytes) {
            const I order = _mm_setr_epi8(-128, 3, 2, 1, -128, 7, 6, 5, -128, 11, 10, 9, -128, 15, 14, 13);
            return _mm_shuffle_epi8(quadlets, order);
        } else {
            // Bytes [b0 b1 b2 b3] to [0 b3 b2 b1]: the halves swapped give b3
            // and b1 their places, b2 keeps its own.
            const I swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(quadlets, _MM_SHUFFLE(2, 3, 0, 1)),
                                                  _MM_SHUFFLE(2, 3, 0, 1));
            return _mm_or_si128(_mm_and_si128(swapped, _mm_set1_epi32(static_cast<int>(0xFF00FF00u))),
                                _mm_and_si128(quadlets, _mm_set1_epi32(0x00FF0000)));
        }
    }
    // Label and the sample's low 24 bits, big-endian.
    VESK_TARGET static I quadlets(I samples) {
        if constexpr (kShuffleBytes) {
            const I order = _mm_setr_epi8(-128, 2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12);
            return _mm_or_si128(_mm_shuffle_epi8(samples, order), _mm_set1_epi32(kAM824LabelMBLA24));
        } else {
            I q = _mm_and_si128(samples, _mm_set1_epi32(vesk::kAm824DataMask));
            q = _mm_or_si128(q, _mm_set1_epi32(static_cast<int>(kAM824LabelMBLA24 << vesk::kAm824LabelShift)));
            q = _mm_or_si128(_mm_slli_epi16(q, 8), _mm_srli_epi16(q, 8));
            q = _mm_shufflelo_epi16(q, _MM_SHUFFLE(2, 3, 0, 1));
            return _mm_shufflehi_epi16(q, _MM_SHUFFLE(2, 3, 0, 1));
        }
    }
};

// The element-wise conversions, one block of V::kLanes elements.
struct IntsToFloats {
    template <class V>
    VESK_TARGET static void block(const int* s, float* d) {
        V::store(d, V::floats(V::load(s)));
    }
};
struct RoundedQuadlets {
    template <class V>
    VESK_TARGET static void block(const float* s, int* d) {
        V::store(d, V::rounded(V::load(s)));
    }
};
struct TruncatedQuadlets {
    template <class V>
    VESK_TARGET static void block(const float* s, int* d) {
        V::store(d, V::truncated(V::load(s)));
    }
};

// count >= 4 elements, a block at a time (four-lane blocks below a wider
// set's width); the last block ends at the last element, so that a
// remainder is converted twice, to the same values. For the frames of a
// clip, a few blocks each.
template <class V, class Op, class S, class D>
VESK_TARGET inline void convertShortRun(const S* s, D* d, size_t count) {
    constexpr size_t kLanes = V::kLanes;
    if constexpr (kLanes > 4) {
        if (count < kLanes) {
            convertShortRun<typename V::Narrow, Op>(s, d, count);
            return;
        }
    }
    for (size_t i = 0; i + kLanes < count; i += kLanes) Op::template block<V>(s + i, d + i);
    Op::template block<V>(s + count - kLanes, d + count - kLanes);
}

// The same for long runs: after the first block the stores start at the
// destination's vector boundaries, and a step converts a cache line.
template <class V, class Op, class S, class D>
VESK_TARGET inline void convertRun(const S* s, D* d, size_t count) {
    constexpr size_t kLanes = V::kLanes;
    constexpr size_t kStep = 16;
    if (count < 2 * kStep) {
        convertShortRun<V, Op>(s, d, count);
        return;
    }
    constexpr uintptr_t kBytes = kLanes * 4;
    size_t i = ((kBytes - (reinterpret_cast<uintptr_t>(d) & (kBytes - 1))) & (kBytes - 1)) / 4;
    if (i != 0) Op::template block<V>(s, d);
    for (; i + kStep <= count; i += kStep) {
#pragma GCC unroll 4
        for (size_t j = 0; j < kStep; j += kLanes) Op::template block<V>(s + i + j, d + i + j);
    }
    if (i < count) {
        i = std::min(i, count - kLanes);
        convertShortRun<V, Op>(s + i, d + i, count - i);
    }
}

template <class V>
VESK_TARGET void intToFloat(const int* source, float* destination, unsigned int count) {
    convertRun<V, IntsToFloats>(source, destination, count);
}

template <class V>
VESK_TARGET void floatToQuadletsRounded(const float* source, int* destination, unsigned int count) {
    convertRun<V, RoundedQuadlets>(source, destination, count);
}

// Normal layout, 4 channels or more: one run per frame.
template <class V, class Op>
VESK_TARGET inline void clipFrameRuns(const VeskClipFrames& c) {
    const float* source = c.source;
    UInt8* block = c.payload + size_t(c.firstFrame) * c.blockBytes;
    for (UInt32 f = 0; f < c.frames; ++f, source += c.sourceChannels, block += c.blockBytes)
        convertShortRun<V, Op>(source, reinterpret_cast<int*>(block), c.channels);
}

// Normal layout, 2 channels: two frames a vector; a lone last frame is
// converted twice into its own block.
template <class V>
VESK_TARGET inline void clipTwoChannels(const VeskClipFrames& c) {
    using N = typename V::Narrow;
    const float* source = c.source;
    const size_t stride = c.sourceChannels, blockBytes = c.blockBytes;
    UInt8* block = c.payload + size_t(c.firstFrame) * blockBytes;
    UInt32 f = 0;
    for (; f + 2 <= c.frames; f += 2, source += 2 * stride, block += 2 * blockBytes)
        N::storePairs(reinterpret_cast<int*>(block), reinterpret_cast<int*>(block + blockBytes),
                      N::truncated(N::pairs(source, source + stride)));
    if (f < c.frames)
        N::storePairs(reinterpret_cast<int*>(block), reinterpret_cast<int*>(block),
                      N::truncated(N::pairs(source, source)));
}

template <class V>
VESK_TARGET void clipNormalLayout(const VeskClipFrames& c) {
    if (c.channels >= 4) {
        if (c.rounded) {
            clipFrameRuns<V, RoundedQuadlets>(c);
        } else {
            clipFrameRuns<V, TruncatedQuadlets>(c);
        }
    } else if (c.channels == 2) {
        clipTwoChannels<V>(c);
    } else {
        VeskSampleKernelsPlain().clipNormalLayout(c);  // 1 or 3 channels
    }
}

// kLanes channels of frame a and of frame b, interleaved into out.
template <class V>
VESK_TARGET inline void interleavedBlock(const float* a, const float* b, int* out) {
    typename V::F low, high;
    V::interleave(V::load(a), V::load(b), &low, &high);
    V::store(out, V::truncated(low));
    V::store(out + V::kLanes, V::truncated(high));
}

// Both frames of a high-rate block, 4 channels or more.
template <class V>
VESK_TARGET inline void clipFramePairWide(const float* a, const float* b, int* out, UInt32 channels) {
    constexpr unsigned int kLanes = V::kLanes;
    if constexpr (kLanes > 4) {
        if (channels < kLanes) {
            clipFramePairWide<typename V::Narrow>(a, b, out, channels);
            return;
        }
    }
    for (UInt32 i = 0; i + kLanes < channels; i += kLanes) interleavedBlock<V>(a + i, b + i, out + 2 * i);
    const UInt32 last = channels - kLanes;
    interleavedBlock<V>(a + last, b + last, out + 2 * last);
}

// Both frames of a high-rate block, 2 or 3 channels: two channels a vector.
template <class V>
VESK_TARGET inline void clipFramePairNarrow(const float* a, const float* b, int* out, UInt32 channels) {
    using N = typename V::Narrow;
    for (UInt32 i = 0; i < channels; i += 2) {
        const UInt32 c = std::min(i, channels - 2);
        N::store(out + 2 * c, N::truncated(N::interleavedPairs(a + c, b + c)));
    }
}

template <class V>
VESK_TARGET void clipHighRateLayout(const VeskClipFrames& c) {
    const VeskSampleKernels& plain = VeskSampleKernelsPlain();
    if (c.channels < 2) {
        plain.clipHighRateLayout(c);
        return;
    }
    VeskClipFrames lone = c;  // a frame whose block partner is not in the range
    lone.frames = 1;
    const float* source = c.source;
    UInt32 f = c.firstFrame;
    const UInt32 end = c.firstFrame + c.frames;
    if (f < end && (f & 1)) {
        plain.clipHighRateLayout(lone);
        source += c.sourceChannels;
        ++f;
    }
    for (; f + 2 <= end; f += 2, source += 2 * size_t(c.sourceChannels)) {
        int* out = reinterpret_cast<int*>(c.payload + size_t(f / 2) * c.blockBytes);
        if (c.channels >= 4) {
            clipFramePairWide<V>(source, source + c.sourceChannels, out, c.channels);
        } else {
            clipFramePairNarrow<V>(source, source + c.sourceChannels, out, c.channels);
        }
    }
    if (f < end) {
        lone.source = source;
        lone.firstFrame = f;
        plain.clipHighRateLayout(lone);
    }
}

struct QuadletSamples {
    template <class V>
    VESK_TARGET static void block(const int* s, int* d) {
        V::store(d, V::samples(V::load(s)));
    }
};

// Normal layout: without MIDI the blocks are one run; else a run per block,
// 4 channels or more.
template <class V>
VESK_TARGET void receiveNormalLayout(const VeskReceiveBlocks& r) {
    const auto* block = reinterpret_cast<const int*>(r.blocks);
    const size_t samples = size_t(r.count) * r.channels;
    if (r.blockBytes == 4 * r.channels && samples >= 4) {
        convertRun<V, QuadletSamples>(block, r.samples, samples);
    } else if (r.channels >= 4) {
        SInt32* out = r.samples;
        for (UInt32 k = 0; k < r.count; ++k, block += r.blockBytes / 4, out += r.channels)
            convertShortRun<V, QuadletSamples>(block, out, r.channels);
    } else {
        VeskSampleKernelsPlain().receiveNormalLayout(r);
    }
}

// kLanes channels of both frames of a high-rate block: quadlets from q on,
// to first and second.
template <class V>
VESK_TARGET inline void framePairSamples(const int* q, int* first, int* second) {
    typename V::I even, odd;
    V::deinterleave(V::load(q), V::load(q + V::kLanes), &even, &odd);
    V::store(first, V::samples(even));
    V::store(second, V::samples(odd));
}

// Both frames of a high-rate block, 4 channels or more; the last kLanes
// channels end at the last one.
template <class V>
VESK_TARGET inline void receiveFramePairWide(const int* q, int* out, UInt32 channels) {
    constexpr unsigned int kLanes = V::kLanes;
    if constexpr (kLanes > 4) {
        if (channels < kLanes) {
            receiveFramePairWide<typename V::Narrow>(q, out, channels);
            return;
        }
    }
    for (UInt32 i = 0; i + kLanes < channels; i += kLanes)
        framePairSamples<V>(q + 2 * i, out + i, out + channels + i);
    const UInt32 last = channels - kLanes;
    framePairSamples<V>(q + 2 * last, out + last, out + channels + last);
}

// Both frames of a high-rate block, 2 or 3 channels: two channels a vector.
template <class V>
VESK_TARGET inline void receiveFramePairNarrow(const int* q, int* out, UInt32 channels) {
    using N = typename V::Narrow;
    for (UInt32 i = 0; i < channels; i += 2) {
        const UInt32 c = std::min(i, channels - 2);
        N::storePairs(out + c, out + channels + c, N::samples(N::framesOfPairs(N::load(q + 2 * c))));
    }
}

template <class V>
VESK_TARGET void receiveHighRateLayout(const VeskReceiveBlocks& r) {
    if (r.channels < 2) {
        VeskSampleKernelsPlain().receiveHighRateLayout(r);
        return;
    }
    const auto* block = reinterpret_cast<const int*>(r.blocks);
    SInt32* out = r.samples;
    for (UInt32 k = 0; k < r.count; ++k, block += r.blockBytes / 4, out += 2 * r.channels) {
        if (r.channels >= 4) {
            receiveFramePairWide<V>(block, out, r.channels);
        } else {
            receiveFramePairNarrow<V>(block, out, r.channels);
        }
    }
}

template <class V>
constexpr VeskSampleKernels kernelsOf(const char* name) {
    return {name,
            intToFloat<V>,
            floatToQuadletsRounded<V>,
            clipNormalLayout<V>,
            clipHighRateLayout<V>,
            receiveNormalLayout<V>,
            receiveHighRateLayout<V>};
}

}  // namespace
