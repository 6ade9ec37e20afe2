/*
 * Maps sample rates and clock codes through linear searches of the shared rate table, and does
 * wrapping arithmetic on cycle-time stamps. A rate that is not in the table never fails: each
 * lookup falls back to its own default, so callers can't tell a miss from the result alone in
 * every case. The stamp helpers reduce times to offsets and correct for the window's wrap.
 */
#include "VeskUtils.h"

#include "VeskClock.h"
#include "VeskIsoch.h"

#include <cstring>

namespace {

using ytar::vesk::kNumClockSources;
using ytar::vesk::kNumRates;
using ytar::vesk::kRates;
using RateInfo = ytar::vesk::RATE_INFO;

const RateInfo* findRate(unsigned int rate) {
    for (const auto& r : kRates)
        if (r.rate == rate) return &r;
    return nullptr;
}

// Frames per cycle, rounded up.
unsigned int framesRoundedUp(unsigned int rate) {
    // 44100 gives (44100 + 7999) / 8000 = 6, as does 48000, which divides evenly.
    return (rate + vesk::kCyclesPerSecond - 1) / vesk::kCyclesPerSecond;
}

}  // namespace

unsigned int SampleIndexToSampleRate(unsigned int index) {
    return index < kNumRates ? kRates[index].rate : 1;
}

unsigned int FDFToSampleRate(unsigned char code) { return SampleIndexToSampleRate(code); }

unsigned int SampleRateToIndex(unsigned int rate) {
    const RateInfo* r = findRate(rate);
    // The row's position in kRates is itself the code, so reordering the table changes this
    // mapping and its inverse together. An unknown rate lands on a different default here than in
    // SampleRateToFDF.
    return r ? static_cast<unsigned int>(r - kRates) : ytar::vesk::CLOCK_192000;
}

unsigned int SampleRateToFDF(unsigned int rate) {
    const RateInfo* r = findRate(rate);
    return r ? static_cast<unsigned int>(r - kRates) : ytar::vesk::CLOCK_44100;
}

unsigned int GetSYTIntervalBySampleRate(unsigned int rate) {
    const RateInfo* r = findRate(rate);
    // Zero marks an unknown rate; check for it before dividing by the result.
    return r ? r->sytInterval : 0;
}

unsigned int SamplingRateToSamplesPerFrameNominal(unsigned int rate) {
    const RateInfo* r = findRate(rate);
    return r ? r->samplesPerFrameNominal : framesRoundedUp(rate);
}

unsigned int SamplingRateToSamplesPerFrameMax(unsigned int rate) {
    const RateInfo* r = findRate(rate);
    return r ? r->samplesPerFrameMax : framesRoundedUp(rate);
}

unsigned int SampleRateToSYTDifference(unsigned int rate) {
    const RateInfo* r = findRate(rate);
    return r ? r->sytDifference : 512;
}

unsigned int GetNumSamplesfor1_25s(unsigned int rate) {
    const RateInfo* r = findRate(rate);
    return r ? r->samplesPer1_25s : 0;
}

const char* ClockSourceIndexToDefaultName(unsigned int index) {
    return index < kNumClockSources ? ytar::vesk::kClockSourceNames[index] : "Unknown";
}

// With mask 0b10110, index 2 keeps 0b110 and gives position 1. A clear bit gives the position of
// the nearest set bit below it, so index 3 also gives 1.
int AdjustedIndex(unsigned int index, unsigned int mask) {
    if (index >= 32) index = 31;
    unsigned int below = (index == 31) ? mask : mask & ((2u << index) - 1);
    return __builtin_popcount(below) - 1;
}

int RealIndex(int position, unsigned int mask) {
    if (position < 0) return -1;
    for (int bit = 0; bit < 32; ++bit) {
        if ((mask >> bit) & 1u) {
            if (position == 0) return bit;
            --position;
        }
    }
    return -1;
}

// Near a second's end, cycle 7999 with SYT cycle 2 gives 7984 + 2, then + 16 = 8002, which becomes
// cycle 2 of the next second; second 7 wraps to 0.
unsigned int extendTstamp(unsigned short now, unsigned short syt) {
    const unsigned int seconds = now >> vesk::kCycleFormSecondsShift;
    const unsigned int cycleNow = now & vesk::kCycleFormCycleMask;
    // The SYT's cycle in now's 16-cycle window, or in the next one when its
    // nibble lies behind now's.
    unsigned int cycle = (cycleNow & ~vesk::kSytCycleMask) + vesk::sytCycle(syt);
    if (vesk::sytCycle(syt) < (cycleNow & vesk::kSytCycleMask)) cycle += vesk::kSytCycles;
    if (cycle < vesk::kCyclesPerSecond) return vesk::cycleTimer(seconds, cycle, vesk::sytOffset(syt));
    return vesk::cycleTimer((seconds + 1) % vesk::kStampSeconds, cycle - vesk::kCyclesPerSecond,
                            vesk::sytOffset(syt));
}

unsigned int tstampToOffsets(unsigned int stamp) { return vesk::stampOffsets(stamp); }

// Signed a - b by the shorter way round the window, for inputs below the window's size. With a =
// 100 and b 50 short of the window's end, the result is +150.
int extOffsetDiff(unsigned int a, unsigned int b) {
    unsigned int d = a > b ? a - b : b - a;
    int w = static_cast<int>(vesk::kOffsetsPerStampWindow) - static_cast<int>(d);
    int sd = static_cast<int>(d);
    if (a > b) return sd < w ? sd : -w;
    return sd < w ? -sd : w;
}

unsigned int SYTDiffInOffsets(unsigned short syt1, unsigned short syt2) {
    unsigned int o1 = vesk::sytOffsets(syt1);
    unsigned int o2 = vesk::sytOffsets(syt2);
    if (o1 > o2) return o1 - o2;
    return (o1 - o2 + vesk::kOffsetsPerSytWindow) % 65536;
}

// Rounds halves away from zero, so 7 / 2 gives 4 and -7 / 2 gives -4. b must be positive.
long long RoundOffDivInt64(long long a, long long b) {
    return a >= 0 ? (a + b / 2) / b : (a - b / 2) / b;
}

int RoundOffDiv(int a, int b) { return a >= 0 ? (a + b / 2) / b : (a - b / 2) / b; }

void CopySwappedBuffer(void* destination, void* source, unsigned int length) {
    auto* out = static_cast<unsigned char*>(destination);
    const auto* in = static_cast<const unsigned char*>(source);
    // Each quadlet is read whole before it is written, which lets SwapBuffer pass one buffer as
    // both ends. One to three trailing bytes are left unwritten.
    for (unsigned int i = 0; i + 4 <= length; i += 4) {
        uint32_t q;
        std::memcpy(&q, in + i, 4);
        q = __builtin_bswap32(q);
        std::memcpy(out + i, &q, 4);
    }
}

void SwapBuffer(void* buffer, unsigned int length) { CopySwappedBuffer(buffer, buffer, length); }

void CopyText(char* destination, const char* source, unsigned long size) {
    // Without this return, size - 1 would wrap to a huge bound.
    if (size == 0) return;
    size_t n = strnlen(source, size - 1);
    std::memcpy(destination, source, n);
    destination[n] = '\0';
}
