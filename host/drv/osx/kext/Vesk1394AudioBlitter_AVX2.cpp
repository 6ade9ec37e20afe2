// The blitters' vector kernels with AVX2 and FMA: eight lanes, and the
// four-lane kernels in their VEX form below eight elements.
#define VESK_TARGET __attribute__((target("avx2,fma")))
#include "Vesk1394AudioBlitterVector.h"

namespace {

struct Lanes8 {
    using F = __m256;
    using I = __m256i;
    using Narrow = Lanes4<true, true>;
    static constexpr unsigned int kLanes = 8;

    VESK_TARGET static F load(const float* p) { return _mm256_loadu_ps(p); }
    VESK_TARGET static I load(const int* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    VESK_TARGET static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    VESK_TARGET static void store(int* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

    VESK_TARGET static F floats(I samples) {
        return _mm256_mul_ps(_mm256_cvtepi32_ps(samples), _mm256_set1_ps(kInt32ToUnit));
    }
    VESK_TARGET static I rounded(F x) {
        const F v = _mm256_fmadd_ps(x, _mm256_set1_ps(kToInt24), _mm256_set1_ps(0.5f));
        return quadlets(_mm256_cvtps_epi32(clamp(v)));
    }
    VESK_TARGET static I truncated(F x) {
        return quadlets(_mm256_cvttps_epi32(clamp(_mm256_mul_ps(x, _mm256_set1_ps(kToInt24)))));
    }
    // [a0 b0 a1 b1 a2 b2 a3 b3] and [a4 b4 ... a7 b7].
    VESK_TARGET static void interleave(F a, F b, F* low, F* high) {
        const F even = _mm256_unpacklo_ps(a, b), odd = _mm256_unpackhi_ps(a, b);
        *low = _mm256_permute2f128_ps(even, odd, 0x20);
        *high = _mm256_permute2f128_ps(even, odd, 0x31);
    }

    // [a0 a2 a4 a6 b0 b2 b4 b6] and [a1 a3 a5 a7 b1 b3 b5 b7].
    VESK_TARGET static void deinterleave(I a, I b, I* even, I* odd) {
        const F fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
        *even = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                                         _MM_SHUFFLE(3, 1, 2, 0));
        *odd = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))),
                                        _MM_SHUFFLE(3, 1, 2, 0));
    }

    // As in four lanes.
    VESK_TARGET static F clamp(F v) {
        return _mm256_min_ps(_mm256_set1_ps(8388607.0f), _mm256_max_ps(_mm256_set1_ps(-8388608.0f), v));
    }
    VESK_TARGET static I samples(I quadlets) {
        const I order = _mm256_setr_epi8(-128, 3, 2, 1, -128, 7, 6, 5, -128, 11, 10, 9, -128, 15, 14, 13,
                                         -128, 3, 2, 1, -128, 7, 6, 5, -128, 11, 10, 9, -128, 15, 14, 13);
        return _mm256_shuffle_epi8(quadlets, order);
    }
    VESK_TARGET static I quadlets(I samples) {
        const I order = _mm256_setr_epi8(-128, 2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12,
                                         -128, 2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12);
        return _mm256_or_si256(_mm256_shuffle_epi8(samples, order), _mm256_set1_epi32(kAM824LabelMBLA24));
    }
};

}  // namespace

const VeskSampleKernels& VeskSampleKernelsAVX2() {
    static constexpr VeskSampleKernels kKernels = kernelsOf<Lanes8>("avx2");
    return kKernels;
}
