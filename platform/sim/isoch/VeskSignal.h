// The test signal a transmitter channel carries: a pure function of the
// device's frame index, so that a test predicts every sample it will see.
// Samples are 24-bit two's complement, sign-extended.
#pragma once

#include <cstdint>

namespace platform::sim {

struct VeskSignal {
    enum class Kind { Silence, Counter, Sine };

    Kind kind = Kind::Silence;
    uint32_t start = 0;       // counter: value at frame 0
    uint32_t step = 1;        // counter: added per frame
    double frequencyHz = 0;   // sine
    int32_t amplitude = 0;    // sine: peak, at most 0x7FFFFF

    static VeskSignal silence() { return {}; }
    static VeskSignal counter(uint32_t start, uint32_t step = 1);
    // Throws std::invalid_argument for an amplitude beyond 24 bits or a
    // frequency that is negative or not finite.
    static VeskSignal sine(double frequencyHz, int32_t amplitude);

    int32_t sample(uint64_t frame, uint32_t rateHz) const;
};

// What channel c carries until a test sets another: a counter that starts
// at c << 20, so that channels differ and each frame is unique within one
// channel for 2^20 frames.
VeskSignal defaultVeskSignal(uint32_t channel);

}  // namespace platform::sim
