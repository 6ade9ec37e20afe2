// The per-sample work between the audio service's 32-bit floats and the
// 24-bit integers of the isochronous side. Stateless and lock-free: the
// audio service's I/O threads call them concurrently with the isochronous
// callbacks. Source and destination must not overlap (the vector paths
// convert some elements twice instead of looping over a remainder).
#pragma once

#include "VeskIsoch.h"

#include <libkern/OSByteOrder.h>
#include <libkern/OSTypes.h>

#include <cmath>

// The audio label (AM824, IEC 61883-6) of the wire header, as the kernels name it.
constexpr UInt32 kAM824LabelMBLA24 = vesk::kAm824LabelMbla24;
constexpr SInt32 kInt24Max = 0x7FFFFF;
constexpr SInt32 kInt24Min = -0x800000;

// count input samples (24 bits in the upper three bytes) to floats, each
// sample x 2^-31. Every path gives the same result.
void NativeInt32ToFloat32_X86(const int* source, float* destination, unsigned int count);

// count floats to output quadlets: the audio label and the 24-bit sample,
// big-endian. Runs of 4 or more from a 4-byte aligned source round to
// nearest (halves up); shorter runs and unaligned sources truncate.
// Both saturate; a NaN becomes 0.
void Float32ToSwapInt24_In_32_X86(const float* source, int* destination, unsigned int count);

// The output quadlet of a 24-bit sample, in bus (big-endian) order.
inline UInt32 VeskAM824Quadlet(SInt32 sample) { return OSSwapHostToBigInt32(vesk::am824Audio(sample)); }

// One sample at a time, as every vector path must give it.

// The input conversion: (float) sample x 2^-31, in the caller's rounding
// mode (the product with a power of two is exact).
inline float VeskInt32ToFloat(int sample) {
    return static_cast<float>(static_cast<double>(sample) * (1.0 / 2147483648.0));
}

// The truncating conversion: sample x 2^23, saturated. The product is
// exact, so float and double arithmetic give the same result.
inline SInt32 VeskFloatToInt24Truncated(float sample) {
    if (std::isnan(sample)) return 0;  // converting a NaN is undefined
    const double x = static_cast<double>(sample) * 8388608.0;
    if (x > 8388607.0) return kInt24Max;
    if (x < -8388608.0) return kInt24Min;
    return static_cast<SInt32>(x);
}

// The rounding conversion: sample x 2^23 to nearest, halves up, saturated.
inline SInt32 VeskFloatToInt24Rounded(float sample) {
    if (std::isnan(sample)) return 0;
    const double x = std::floor(static_cast<double>(sample) * 8388608.0 + 0.5);
    if (x > 8388607.0) return kInt24Max;
    if (x < -8388608.0) return kInt24Min;
    return static_cast<SInt32>(x);
}
