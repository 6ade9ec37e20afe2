/*
 * Converts between bus ticks and frame indices, measuring both from an anchor where a frame's
 * instant is known. Products are formed in 128-bit integers and divided last, so rounding never
 * accumulates. set() moves the anchor when the rate or offset changes.
 */
#include "VeskSampleClock.h"

#include "VeskCip.h"

namespace platform::sim {
namespace {

constexpr int64_t kPpbScale = 1000000000;

__int128 floorDiv(__int128 a, __int128 b) {
    // C++ division truncates toward zero, which is wrong for instants before the anchor: -7 / 2
    // gives -3, and the floor is -4.
    __int128 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

__int128 ceilDiv(__int128 a, __int128 b) { return -floorDiv(-a, b); }

uint64_t clampFrame(__int128 frame) { return frame < 0 ? 0 : uint64_t(frame); }

}  // namespace

// Frames per tick = tickDenominator() / frameNumerator().
__int128 VeskSampleClock::frameNumerator() const { return __int128(kTicksPerSecond) * kPpbScale; }
__int128 VeskSampleClock::tickDenominator() const { return __int128(rateHz_) * (kPpbScale + ppb_); }

void VeskSampleClock::set(uint32_t rateHz, int64_t ppb, uint64_t atTick) {
    // The first call ignores atTick and keeps the anchor at frame 0, tick 0.
    if (!started_) {
        started_ = true;
        rateHz_ = rateHz;
        ppb_ = ppb;
        return;
    }
    if (rateHz == rateHz_ && ppb == ppb_) return;
    // Must come before the new rate is stored, since framesBefore() counts at the old one. From a
    // stopped clock it returns the anchor frame, so the count resumes there.
    anchorFrame_ = framesBefore(atTick);
    anchorTick_ = atTick;
    rateHz_ = rateHz;
    ppb_ = ppb;
}

uint64_t VeskSampleClock::framesBefore(uint64_t tick) const {
    if (rateHz_ == 0) return anchorFrame_;
    __int128 since = __int128(tick) - anchorTick_;
    // At 48 kHz without offset a frame lasts 512 ticks: tick 512 gives 1, because frame 1 is not
    // before it, and tick 513 gives 2.
    return clampFrame(anchorFrame_ + ceilDiv(since * tickDenominator(), frameNumerator()));
}

uint64_t VeskSampleClock::frameTick(uint64_t frame) const {
    if (rateHz_ == 0) return anchorTick_;
    __int128 frames = __int128(frame) - anchorFrame_;
    __int128 tick = anchorTick_ + floorDiv(frames * frameNumerator(), tickDenominator());
    return tick < 0 ? 0 : uint64_t(tick);
}

uint64_t VeskSampleClock::nearestFrame(uint64_t tick) const {
    if (rateHz_ == 0) return anchorFrame_;
    __int128 since = __int128(tick) - anchorTick_;
    // Adds half a frame before the floor, with everything doubled to stay in integers. At 512
    // ticks per frame, tick 255 gives frame 0 and tick 256 frame 1.
    __int128 twice = 2 * since * tickDenominator() + frameNumerator();
    return clampFrame(anchorFrame_ + floorDiv(twice, 2 * frameNumerator()));
}

double VeskSampleClock::periodTicks() const {
    if (rateHz_ == 0) return 0;
    return double(frameNumerator()) / double(tickDenominator());
}

}  // namespace platform::sim
