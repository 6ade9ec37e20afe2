// The sample clock of a simulated interface, on the bus's tick count
// (24.576 MHz from uptime 0). It runs at the nominal rate offset by a
// number of parts per billion; frame f's instant is exact in rational
// arithmetic, so that no error builds up over a long run. The clock first
// runs from frame 0 at tick 0; a change of rate or offset takes effect at a
// given tick, where the frame count goes on.
#pragma once

#include <cstdint>

namespace platform::sim {

class VeskSampleClock {
public:
    // Takes effect at atTick (the first call: since tick 0). A rate of 0
    // stops the clock: no frames come due.
    void set(uint32_t rateHz, int64_t ppb, uint64_t atTick);

    uint32_t rateHz() const { return rateHz_; }
    int64_t ppb() const { return ppb_; }

    // The number of frames whose instant lies before tick: the index of
    // the first frame not yet due.
    uint64_t framesBefore(uint64_t tick) const;
    // Frame f's instant, rounded down to a tick.
    uint64_t frameTick(uint64_t frame) const;
    // The frame whose instant lies nearest tick.
    uint64_t nearestFrame(uint64_t tick) const;
    // One frame period in ticks.
    double periodTicks() const;

private:
    __int128 frameNumerator() const;  // ticks x frames-per-second denominator
    __int128 tickDenominator() const;

    bool started_ = false;
    uint32_t rateHz_ = 0;
    int64_t ppb_ = 0;
    uint64_t anchorTick_ = 0;  // frame anchorFrame_'s instant, exactly
    uint64_t anchorFrame_ = 0;
};

}  // namespace platform::sim
