#include "Vesk1394AudioBlitter.h"

#if !defined(__SSE2__)
#error "The sample blitters need SSE2 (x86-64)."
#endif

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr float kInt32ToUnit = 1.0f / 2147483648.0f;  // 2^-31
constexpr double kInt32ToUnitDouble = 1.0 / 2147483648.0;

bool isAligned(const void* p, uintptr_t alignment) {
    return (reinterpret_cast<uintptr_t>(p) & (alignment - 1)) == 0;
}

// Elements of 4 bytes from p up to the next 16-byte boundary; 0 when p is on one.
unsigned int elementsToVectorBoundary(const void* p) {
    return static_cast<unsigned int>((16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15) / 4;
}

template <class S, class D>
using Block = void (*)(const S*, D*);

// Converts count >= 4 elements four at a time. body converts the blocks
// from element first on, where the key address is 16-byte aligned. When
// first is not 0, edge converts elements 0-3 before; a remainder of 1 to 3
// is converted by edge on the last four elements again.
template <class S, class D>
inline void runBlocks(const S* s, D* d, unsigned int count, unsigned int first, Block<S, D> body,
                      Block<S, D> edge) {
    if (first != 0) edge(s, d);
    unsigned int i = first;
    for (; i + 4 <= count; i += 4) body(s + i, d + i);
    if (i < count) edge(s + count - 4, d + count - 4);
}

// --- Input: int32 to float

template <bool kLoadAligned, bool kStoreAligned>
void intToFloat4(const int* s, float* d) {
    const __m128i* in = reinterpret_cast<const __m128i*>(s);
    const __m128i v = kLoadAligned ? _mm_load_si128(in) : _mm_loadu_si128(in);
    const __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(kInt32ToUnit));
    if constexpr (kStoreAligned) {
        _mm_store_ps(d, f);
    } else {
        _mm_storeu_ps(d, f);
    }
}

// Loads and stores through memcpy, so that any alignment is safe.
void intToFloatScalar(const int* s, float* d, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        int sample;
        std::memcpy(&sample, s + i, sizeof sample);
        const float f = static_cast<float>(static_cast<double>(sample) * kInt32ToUnitDouble);
        std::memcpy(d + i, &f, sizeof f);
    }
}

// --- Output: float to label and 24-bit sample, big-endian

// Byte swap of each 32-bit lane, in SSE2 (no byte shuffle there).
__m128i swapBytes32(__m128i v) {
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// Needs rounding toward -inf in MXCSR (RoundDownScope): the conversion is
// then floor(x), and the + 0.5 before it can only round down, so that the
// result is the sample rounded to nearest with halves up, exactly.
template <bool kLoadAligned>
void floatToQuadlet4(const float* s, int* d) {
    __m128 x = kLoadAligned ? _mm_load_ps(s) : _mm_loadu_ps(s);
    x = _mm_and_ps(x, _mm_cmpord_ps(x, x));  // a NaN becomes 0
    x = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(8388608.0f)), _mm_set1_ps(0.5f));
    x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-8388608.0f)), _mm_set1_ps(8388607.0f));
    __m128i q = _mm_and_si128(_mm_cvtps_epi32(x), _mm_set1_epi32(0xFFFFFF));
    q = _mm_or_si128(q, _mm_set1_epi32(static_cast<int>(kAM824LabelMBLA24 << 24)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), swapBytes32(q));
}

void floatToQuadletScalar(const float* s, int* d, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        float sample;
        std::memcpy(&sample, s + i, sizeof sample);
        const UInt32 quadlet = VeskAM824Quadlet(VeskFloatToInt24Truncated<double>(sample));
        std::memcpy(d + i, &quadlet, sizeof quadlet);
    }
}

// Rounding toward -inf for the length of one call; the caller's MXCSR
// (rounding mode and flags) comes back unchanged.
class RoundDownScope {
public:
    RoundDownScope() : fSaved(_mm_getcsr()) {
        _mm_setcsr((fSaved & ~_MM_ROUND_MASK) | _MM_ROUND_DOWN);
    }
    ~RoundDownScope() { _mm_setcsr(fSaved); }
    RoundDownScope(const RoundDownScope&) = delete;
    RoundDownScope& operator=(const RoundDownScope&) = delete;

private:
    const unsigned int fSaved;
};

}  // namespace

void NativeInt32ToFloat32_X86(const int* source, float* destination, unsigned int count) {
    if (count < 4 || !isAligned(source, 4) || !isAligned(destination, 4)) {
        intToFloatScalar(source, destination, count);
        return;
    }
    if (isAligned(source, 16) && isAligned(destination, 16)) {
        runBlocks<int, float>(source, destination, count, 0, intToFloat4<true, true>,
                              intToFloat4<false, false>);
        return;
    }
    const unsigned int toBoundary = elementsToVectorBoundary(destination);
    runBlocks<int, float>(source, destination, count, toBoundary ? toBoundary : 4,
                          intToFloat4<false, true>, intToFloat4<false, false>);
}

void Float32ToSwapInt24_In_32_X86(const float* source, int* destination, unsigned int count) {
    if (count < 4 || !isAligned(source, 4)) {
        floatToQuadletScalar(source, destination, count);
        return;
    }
    RoundDownScope roundDown;
    runBlocks<float, int>(source, destination, count, elementsToVectorBoundary(source),
                          floatToQuadlet4<true>, floatToQuadlet4<false>);
}
