/*
 * Checks conversion helpers against fixed expected values: sample rates and the figures derived
 * from them, clock source names, positions in a bit mask, packet timestamps and byte order. The
 * tests share no mutable state and can run in any order; the timestamp tests build their inputs
 * with the same small packing functions. Inputs outside the known range are checked too, so a
 * changed fallback value fails here.
 */
#include "VeskUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct RateRow {
    unsigned int index, rate, syt, nominal, max, sytDiff, per1_25s;
};

// per1_25s is rate * 1.25, so 44100 gives 55125. sytDiff is 24576000 offsets per second (8000
// cycles of 3072) divided by the rate and cut down, so 44100 gives 557; the two highest rates
// repeat the values of half their rate.
const RateRow kRateRows[] = {
    {0, 32000, 8, 4, 8, 768, 40000},     {1, 44100, 8, 6, 8, 557, 55125},
    {2, 48000, 8, 6, 8, 512, 60000},     {3, 88200, 16, 12, 16, 278, 110250},
    {4, 96000, 16, 12, 16, 256, 120000}, {5, 176400, 32, 24, 32, 278, 220500},
    {6, 192000, 32, 24, 32, 256, 240000},
};

TEST(VeskUtils, RateTableRoundTrips) {
    for (const auto& r : kRateRows) {
        SCOPED_TRACE(r.rate);
        EXPECT_EQ(SampleIndexToSampleRate(r.index), r.rate);
        EXPECT_EQ(FDFToSampleRate(static_cast<unsigned char>(r.index)), r.rate);
        EXPECT_EQ(SampleRateToIndex(r.rate), r.index);
        EXPECT_EQ(SampleRateToFDF(r.rate), r.index);
        EXPECT_EQ(GetSYTIntervalBySampleRate(r.rate), r.syt);
        EXPECT_EQ(SamplingRateToSamplesPerFrameNominal(r.rate), r.nominal);
        EXPECT_EQ(SamplingRateToSamplesPerFrameMax(r.rate), r.max);
        EXPECT_EQ(SampleRateToSYTDifference(r.rate), r.sytDiff);
        EXPECT_EQ(GetNumSamplesfor1_25s(r.rate), r.per1_25s);
    }
}

// Some fallbacks equal a valid answer: index 6 is also 192000, FDF 1 is also 44100 and difference
// 512 is also 48000, so a caller can't detect an unknown rate from these.
TEST(VeskUtils, OutOfTableResults) {
    EXPECT_EQ(SampleIndexToSampleRate(7), 1u);
    EXPECT_EQ(FDFToSampleRate(200), 1u);
    EXPECT_EQ(SampleRateToIndex(12345), 6u);
    EXPECT_EQ(SampleRateToFDF(12345), 1u);
    EXPECT_EQ(GetSYTIntervalBySampleRate(12345), 0u);
    EXPECT_EQ(SamplingRateToSamplesPerFrameNominal(12345), 2u);  // rounded up
    EXPECT_EQ(SamplingRateToSamplesPerFrameMax(16000), 2u);
    EXPECT_EQ(SampleRateToSYTDifference(12345), 512u);
    EXPECT_EQ(GetNumSamplesfor1_25s(12345), 0u);
}

TEST(VeskUtils, ClockSourceNames) {
    const char* names[] = {"AES 1", "AES 2",   "AES 3", "AES 4", "AES Any", "ADAT",    "TDIF",
                           "Word Clock", "ARX 1", "ARX 2", "ARX 3", "ARX 4", "Internal"};
    for (unsigned int i = 0; i < 13; ++i) EXPECT_STREQ(ClockSourceIndexToDefaultName(i), names[i]);
    EXPECT_STREQ(ClockSourceIndexToDefaultName(13), "Unknown");
    EXPECT_STREQ(ClockSourceIndexToDefaultName(0xFFFFFFFF), "Unknown");
}

TEST(VeskUtils, IndexHelpers) {
    // adjusted is the number of set bits from bit 0 through index, less one. Index 3 in 0b1011 has
    // three, giving 2; index 0 in 0b1010 has none, giving -1. An index past bit 31 counts the
    // whole mask.
    struct Row { unsigned int index; unsigned int mask; int adjusted; };
    const Row rows[] = {{3, 0b1011, 2}, {0, 0b1011, 0}, {2, 0b1011, 1}, {0, 0b1010, -1},
                        {12, 0x10FF, 8}, {31, 0xFFFFFFFF, 31}, {40, 0x1, 0}};
    for (const auto& r : rows) EXPECT_EQ(AdjustedIndex(r.index, r.mask), r.adjusted) << r.index;

    EXPECT_EQ(RealIndex(2, 0b1011), 3);
    EXPECT_EQ(RealIndex(8, 0x10FF), 12);
    EXPECT_EQ(RealIndex(0, 0), -1);   // too few set bits ends, without looping
    EXPECT_EQ(RealIndex(5, 0b11), -1);
    EXPECT_EQ(RealIndex(-1, 0xFF), -1);
    // RealIndex undoes AdjustedIndex for set bits alone. Bit 8 of 0x10FF is clear and adjusts to
    // 7, which maps back to bit 7, so clear bits are skipped.
    for (unsigned int bit = 0; bit < 13; ++bit) {
        if ((0x10FFu >> bit) & 1) {
            EXPECT_EQ(RealIndex(AdjustedIndex(bit, 0x10FF), 0x10FF), int(bit));
        }
    }
}

// Three bits of seconds above 13 bits of cycle; seconds past 7 would be lost in the cast.
unsigned short nowOf(unsigned int seconds, unsigned int cycle) {
    return static_cast<unsigned short>(seconds << 13 | cycle);
}
// Keeps the cycle's low four bits, so the full cycle has to be recovered from a current time.
unsigned short sytOf(unsigned int cycle, unsigned int offset) {
    return static_cast<unsigned short>((cycle & 0xF) << 12 | offset);
}
unsigned int stampOf(unsigned int seconds, unsigned int cycle, unsigned int offset) {
    return seconds << 25 | cycle << 12 | offset;
}

TEST(VeskUtils, ExtendTimestamp) {
    // The low four bits of now's cycle are replaced by those of syt, moving on 16 cycles if syt's
    // are smaller. Cycle 100 ends in 4, so syt 2 gives 96 + 16 + 2 = 114; a result of 8000 or more
    // carries into the seconds.
    struct Row { unsigned short now, syt; unsigned int expected; };
    const Row rows[] = {
        {nowOf(3, 100), sytOf(6, 17), stampOf(3, 102, 17)},      // same window (100 = 0x64)
        {nowOf(3, 100), sytOf(4, 5), stampOf(3, 100, 5)},        // equal low bits
        {nowOf(3, 100), sytOf(2, 5), stampOf(3, 114, 5)},        // next window
        {nowOf(3, 7999), sytOf(3, 9), stampOf(4, 3, 9)},         // wraps into the next second
        {nowOf(7, 7999), sytOf(0, 1), stampOf(0, 0, 1)},         // second 7 wraps to 0
        {nowOf(7, 7999), sytOf(15, 1), stampOf(7, 7999, 1)},     // 7999 & 0xF == 15
    };
    for (const auto& r : rows) EXPECT_EQ(extendTstamp(r.now, r.syt), r.expected) << std::hex << r.now;
}

TEST(VeskUtils, OffsetArithmetic) {
    // 0xBB80000 is 8 seconds * 8000 cycles * 3072 offsets, where the count wraps; the last stamp
    // is one below it.
    EXPECT_EQ(tstampToOffsets(stampOf(7, 7999, 3071)), 0xBB80000u - 1);
    EXPECT_EQ(tstampToOffsets(stampOf(0, 1, 2)), 3074u);

    EXPECT_EQ(extOffsetDiff(0, 0xBB80000 - 1), 1);
    EXPECT_EQ(extOffsetDiff(0xBB80000 - 1, 0), -1);
    EXPECT_EQ(extOffsetDiff(100, 40), 60);
    EXPECT_EQ(extOffsetDiff(40, 100), -60);
    EXPECT_EQ(extOffsetDiff(5, 5), 0);

    EXPECT_EQ(SYTDiffInOffsets(sytOf(1, 0), sytOf(0, 0)), 3072u);
    EXPECT_EQ(SYTDiffInOffsets(sytOf(0, 0), sytOf(1, 0)), 49152u - 3072);
    // Equal stamps count as 16 * 3072 offsets apart, not 0, so the result is never zero here.
    EXPECT_EQ(SYTDiffInOffsets(sytOf(5, 7), sytOf(5, 7)), 49152u);  // a full window

    // Halves round away from zero on both sides: 2.5 to 3 and -2.5 to -3.
    EXPECT_EQ(RoundOffDivInt64(5, 2), 3);
    EXPECT_EQ(RoundOffDivInt64(-5, 2), -3);
    EXPECT_EQ(RoundOffDivInt64(4, 3), 1);
    EXPECT_EQ(RoundOffDivInt64(-4, 3), -1);
    EXPECT_EQ(RoundOffDiv(7, 2), 4);
    EXPECT_EQ(RoundOffDiv(-7, 2), -4);
}

TEST(VeskUtils, SwapBuffers) {
    const unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char out[8] = {};
    CopySwappedBuffer(out, const_cast<unsigned char*>(in), 8);
    // Bytes are reversed within each group of four, and the groups keep their places.
    const unsigned char expected[8] = {4, 3, 2, 1, 8, 7, 6, 5};
    EXPECT_EQ(0, std::memcmp(out, expected, 8));
    SwapBuffer(out, 8);
    EXPECT_EQ(0, std::memcmp(out, in, 8));
}

}  // namespace
