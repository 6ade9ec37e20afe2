// The two blitters: exact results of each path, the documented difference
// between rounding (runs of 4 or more) and truncation (shorter runs and
// unaligned sources), the scalar tail and the alignment handling, and the
// caller's rounding mode.
#include "Vesk1394AudioBlitter.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr float kLsb = 1.0f / 8388608.0f;  // one step of a 24-bit sample
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kDenormMin = std::numeric_limits<float>::denorm_min();
const float kFloatMax = std::numeric_limits<float>::max();

// The sample a bus quadlet carries; the label must be 0x40.
SInt32 sampleOf(int quadlet) {
    UInt8 b[4];
    std::memcpy(b, &quadlet, 4);
    EXPECT_EQ(b[0], 0x40);
    const UInt32 raw = UInt32(b[1]) << 16 | UInt32(b[2]) << 8 | b[3];
    return raw & 0x800000 ? static_cast<SInt32>(raw) - 0x1000000 : static_cast<SInt32>(raw);
}

// Nearest with halves up, saturated, NaN 0: the vector path's result, in
// exact arithmetic.
SInt32 roundedReference(float f) {
    if (std::isnan(f)) return 0;
    return static_cast<SInt32>(
        std::fmin(std::fmax(std::floor(double(f) * 8388608.0 + 0.5), -8388608.0), 8388607.0));
}

// Truncated, saturated, NaN 0: the scalar path's result.
SInt32 truncatedReference(float f) {
    if (std::isnan(f)) return 0;
    return static_cast<SInt32>(
        std::fmin(std::fmax(std::trunc(double(f) * 8388608.0), -8388608.0), 8388607.0));
}

// 16-byte aligned storage of 4-byte elements with a sentinel byte
// pattern around the part in use.
template <class T>
class Guarded {
public:
    explicit Guarded(size_t count) : fBytes((count + 16) * 4, kSentinelByte) {
        while (reinterpret_cast<uintptr_t>(&fBytes[fBase]) % 16) fBase += 4;
    }
    T* at(size_t offset) { return reinterpret_cast<T*>(&fBytes[fBase + 4 * offset]); }
    // True when no byte outside elements [offset, offset + count) changed.
    bool untouchedOutside(size_t offset, size_t count) const {
        const size_t begin = fBase + 4 * offset, end = begin + 4 * count;
        for (size_t i = 0; i < fBytes.size(); ++i)
            if ((i < begin || i >= end) && fBytes[i] != kSentinelByte) return false;
        return true;
    }

private:
    static constexpr unsigned char kSentinelByte = 0xA5;
    std::vector<unsigned char> fBytes;
    size_t fBase = 16;
};

struct OutputRow {
    float in;
    SInt32 rounded;    // runs of 4 or more
    SInt32 truncated;  // runs of 3 or fewer
};

const OutputRow kOutputRows[] = {
    {0.0f, 0, 0},
    {-0.0f, 0, 0},
    {1.0f, 0x7FFFFF, 0x7FFFFF},
    {2.0f, 0x7FFFFF, 0x7FFFFF},
    {-1.0f, -8388608, -8388608},
    {-2.0f, -8388608, -8388608},
    {0.5f, 0x400000, 0x400000},
    {-0.5f, -0x400000, -0x400000},
    {kLsb, 1, 1},
    {-kLsb, -1, -1},
    {1.5f * kLsb, 2, 1},   // the documented difference
    {0.5f * kLsb, 1, 0},   // half: up
    {-0.5f * kLsb, 0, 0},  // half: up, toward +inf
    {-1.5f * kLsb, -1, -1},
    {-2.5f * kLsb, -2, -2},
    {0.75f * kLsb, 1, 0},
    {-0.75f * kLsb, -1, 0},
    // Just below half a step: + 0.5 must not round up to the next integer.
    {std::nextafter(0.5f, 0.0f) * kLsb, 0, 0},
    {8388606.5f * kLsb, 0x7FFFFF, 0x7FFFFE},
    {std::nextafter(1.0f, 0.0f), 0x7FFFFF, 0x7FFFFF},  // 8388607.5 steps
    {kDenormMin, 0, 0},
    {-kDenormMin, 0, 0},
    {std::nextafter(std::numeric_limits<float>::min(), 0.0f), 0, 0},  // largest denormal
    {kFloatMax, 0x7FFFFF, 0x7FFFFF},
    {-kFloatMax, -8388608, -8388608},
    {kInf, 0x7FFFFF, 0x7FFFFF},
    {-kInf, -8388608, -8388608},
    {kNaN, 0, 0},
    {-kNaN, 0, 0},
    {std::numeric_limits<float>::signaling_NaN(), 0, 0},
};

TEST(FloatToSwapInt24, TableOnEveryPath) {
    for (const OutputRow& row : kOutputRows) {
        SCOPED_TRACE(testing::Message()
                     << "in " << row.in << " (" << std::hexfloat << row.in << ")");
        EXPECT_EQ(roundedReference(row.in), row.rounded);
        EXPECT_EQ(truncatedReference(row.in), row.truncated);
        for (unsigned int count = 1; count <= 11; ++count) {
            for (size_t offset = 0; offset < 4; ++offset) {
                Guarded<float> src(count + 4);
                Guarded<int> dst(count + 4);
                for (unsigned int i = 0; i < count; ++i) src.at(offset)[i] = row.in;
                Float32ToSwapInt24_In_32_X86(src.at(offset), dst.at(offset), count);
                const SInt32 expected = count >= 4 ? row.rounded : row.truncated;
                for (unsigned int i = 0; i < count; ++i)
                    ASSERT_EQ(sampleOf(dst.at(offset)[i]), expected)
                        << "count " << count << " offset " << offset << " [" << i << "]";
                ASSERT_TRUE(dst.untouchedOutside(offset, count));
            }
        }
    }
}

TEST(FloatToSwapInt24, QuadletIsLabelThenBigEndianSample) {
    struct Row {
        float in;
        UInt8 bytes[4];
    };
    const Row rows[] = {
        {0.5f, {0x40, 0x40, 0x00, 0x00}},
        {-1.0f, {0x40, 0x80, 0x00, 0x00}},
        {1.0f, {0x40, 0x7F, 0xFF, 0xFF}},
        {-kLsb, {0x40, 0xFF, 0xFF, 0xFF}},
        {0x123456 * kLsb, {0x40, 0x12, 0x34, 0x56}},
    };
    for (const Row& row : rows) {
        for (unsigned int count : {1u, 4u}) {
            std::vector<float> in(count, row.in);
            std::vector<int> out(count);
            Float32ToSwapInt24_In_32_X86(in.data(), out.data(), count);
            EXPECT_EQ(std::memcmp(&out[0], row.bytes, 4), 0) << row.in << " count " << count;
        }
    }
}

// Random values, every length to 19 and every alignment of both buffers:
// each element as its path gives it, nothing written outside.
TEST(FloatToSwapInt24, AlignmentsAndTails) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.2f, 1.2f);
    for (unsigned int count = 0; count <= 19; ++count) {
        for (size_t srcOffset = 0; srcOffset < 4; ++srcOffset) {
            for (size_t dstOffset = 0; dstOffset < 4; ++dstOffset) {
                Guarded<float> src(count + 4);
                Guarded<int> dst(count + 4);
                for (unsigned int i = 0; i < count; ++i)
                    src.at(srcOffset)[i] = i % 5 == 3 ? (int(i) - 9.5f) * kLsb : value(random);
                Float32ToSwapInt24_In_32_X86(src.at(srcOffset), dst.at(dstOffset), count);
                for (unsigned int i = 0; i < count; ++i) {
                    const float in = src.at(srcOffset)[i];
                    const SInt32 expected =
                        count >= 4 ? roundedReference(in) : truncatedReference(in);
                    ASSERT_EQ(sampleOf(dst.at(dstOffset)[i]), expected)
                        << "count " << count << " src+" << srcOffset << " dst+" << dstOffset << " ["
                        << i << "]";
                }
                ASSERT_TRUE(dst.untouchedOutside(dstOffset, count));
            }
        }
    }
}

// A source off the 4-byte grid takes the scalar path whatever its length.
TEST(FloatToSwapInt24, UnalignedSourceTruncates) {
    for (size_t byteOffset = 1; byteOffset < 4; ++byteOffset) {
        std::vector<unsigned char> bytes(4 * 9 + 4);
        const float in = 1.5f * kLsb;
        for (unsigned int i = 0; i < 9; ++i) std::memcpy(&bytes[byteOffset + 4 * i], &in, 4);
        const auto* src = reinterpret_cast<const float*>(bytes.data() + byteOffset);
        std::vector<int> out(9);
        Float32ToSwapInt24_In_32_X86(src, out.data(), 9);
        for (int q : out) EXPECT_EQ(sampleOf(q), 1) << "byte offset " << byteOffset;
    }
}

// Sets MXCSR for one test and puts the previous value back.
class CallerMxcsr {
public:
    explicit CallerMxcsr(unsigned int value) : fSaved(_mm_getcsr()) { _mm_setcsr(value); }
    ~CallerMxcsr() { _mm_setcsr(fSaved); }

private:
    unsigned int fSaved;
};

TEST(FloatToSwapInt24, CallersRoundingModeNeitherMattersNorChanges) {
    const unsigned int defaultCsr = _mm_getcsr() & ~(_MM_ROUND_MASK | _MM_EXCEPT_MASK);
    for (unsigned int mode : {_MM_ROUND_UP, _MM_ROUND_TOWARD_ZERO, _MM_ROUND_DOWN}) {
        const unsigned int callerCsr = defaultCsr | mode;
        CallerMxcsr caller(callerCsr);
        for (const OutputRow& row : kOutputRows) {
            std::vector<float> in(8, row.in);
            std::vector<int> out(8);
            Float32ToSwapInt24_In_32_X86(in.data(), out.data(), 8);
            EXPECT_EQ(sampleOf(out[0]), row.rounded) << "mode " << mode << " in " << row.in;
            Float32ToSwapInt24_In_32_X86(in.data(), out.data(), 2);
            EXPECT_EQ(sampleOf(out[0]), row.truncated) << "mode " << mode << " in " << row.in;
        }
        // The mode and masks come back; flags raised meanwhile may stay.
        EXPECT_EQ(_mm_getcsr() & ~_MM_EXCEPT_MASK, callerCsr) << "mode " << mode;
    }
}

struct InputRow {
    int in;
    float out;
};

const InputRow kInputRows[] = {
    {0, 0.0f},
    {0x100, kLsb},
    {-0x100, -kLsb},
    {0x40000000, 0.5f},
    {0x7FFFFF00, 1.0f - kLsb},  // 24-bit full scale: exact
    {INT32_MIN, -1.0f},
    {0x7FFFFFFF, 1.0f},  // not 1 - 2^-31: the float rounds
    {0x12345600, 0x123456 * kLsb},
    {1, std::ldexp(1.0f, -31)},
    {-1, -std::ldexp(1.0f, -31)},
    {0x01000001, std::ldexp(1.0f, -7)},               // 2^24 + 1 rounds down
    {0x01000003, std::ldexp(float(0x1000004), -31)},  // tie to even: up
};

TEST(NativeInt32ToFloat32, TableOnEveryPath) {
    for (const InputRow& row : kInputRows) {
        for (unsigned int count = 1; count <= 11; ++count) {
            for (size_t srcOffset = 0; srcOffset < 4; ++srcOffset) {
                for (size_t dstOffset = 0; dstOffset < 4; ++dstOffset) {
                    Guarded<int> src(count + 4);
                    Guarded<float> dst(count + 4);
                    for (unsigned int i = 0; i < count; ++i) src.at(srcOffset)[i] = row.in;
                    NativeInt32ToFloat32_X86(src.at(srcOffset), dst.at(dstOffset), count);
                    for (unsigned int i = 0; i < count; ++i)
                        ASSERT_EQ(dst.at(dstOffset)[i], row.out)
                            << std::hex << row.in << std::dec << " count " << count << " src+"
                            << srcOffset << " dst+" << dstOffset;
                    ASSERT_TRUE(dst.untouchedOutside(dstOffset, count));
                }
            }
        }
    }
}

// Every path gives the same bits as one-by-one conversion, in the default
// rounding mode and in others the caller may have set.
TEST(NativeInt32ToFloat32, VectorAndScalarPathsAgree) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> value(INT32_MIN, INT32_MAX);
    const unsigned int csr = _mm_getcsr() & ~_MM_ROUND_MASK;
    for (unsigned int mode : {_MM_ROUND_NEAREST, _MM_ROUND_TOWARD_ZERO, _MM_ROUND_UP}) {
        CallerMxcsr caller(csr | mode);
        for (unsigned int count = 4; count <= 19; ++count) {
            for (size_t srcOffset = 0; srcOffset < 4; ++srcOffset) {
                for (size_t dstOffset = 0; dstOffset < 4; ++dstOffset) {
                    Guarded<int> src(count + 4);
                    Guarded<float> run(count + 4);
                    std::vector<float> oneByOne(count);
                    for (unsigned int i = 0; i < count; ++i) src.at(srcOffset)[i] = value(random);
                    NativeInt32ToFloat32_X86(src.at(srcOffset), run.at(dstOffset), count);
                    for (unsigned int i = 0; i < count; ++i)
                        NativeInt32ToFloat32_X86(src.at(srcOffset) + i, &oneByOne[i], 1);
                    ASSERT_EQ(
                        std::memcmp(run.at(dstOffset), oneByOne.data(), count * sizeof(float)), 0)
                        << "mode " << mode << " count " << count << " src+" << srcOffset << " dst+"
                        << dstOffset;
                    ASSERT_TRUE(run.untouchedOutside(dstOffset, count));
                }
            }
        }
    }
}

TEST(NativeInt32ToFloat32, NothingForNoSamples) {
    Guarded<float> dst(4);
    NativeInt32ToFloat32_X86(nullptr, dst.at(0), 0);
    EXPECT_TRUE(dst.untouchedOutside(0, 0));
    Guarded<int> out(4);
    Float32ToSwapInt24_In_32_X86(nullptr, out.at(0), 0);
    EXPECT_TRUE(out.untouchedOutside(0, 0));
}

}  // namespace
