/*
 * Computes test samples purely from the frame index and rate, with no running state, so any frame
 * can be recomputed in any order and compared. The factories check and fill the parameters that
 * sample() reads.
 */
#include "VeskSignal.h"

#include <cmath>
#include <stdexcept>

namespace platform::sim {
namespace {

constexpr int32_t kMaxAmplitude = 0x7FFFFF;
constexpr double kTwoPi = 6.283185307179586476925;

// Moves bit 23 into the sign bit and back, dropping the top byte: 0x800000 becomes -8388608.
int32_t signExtend24(uint32_t v) { return int32_t(v << 8) >> 8; }

// Dropping whole turns from each part of the sine's phase keeps their sum below 2, where a double
// is still precise.
double fraction(double x) { return x - std::floor(x); }

}  // namespace

VeskSignal VeskSignal::counter(uint32_t start, uint32_t step) {
    VeskSignal s;
    s.kind = Kind::Counter;
    s.start = start;
    s.step = step;
    return s;
}

VeskSignal VeskSignal::sine(double frequencyHz, int32_t amplitude) {
    if (amplitude < -kMaxAmplitude || amplitude > kMaxAmplitude) {
        throw std::invalid_argument("sine amplitude beyond 24 bits");
    }
    if (!std::isfinite(frequencyHz) || frequencyHz < 0) {
        throw std::invalid_argument("sine frequency must be finite and not negative");
    }
    VeskSignal s;
    s.kind = Kind::Sine;
    s.frequencyHz = frequencyHz;
    s.amplitude = amplitude;
    return s;
}

int32_t VeskSignal::sample(uint64_t frame, uint32_t rateHz) const {
    switch (kind) {
        case Kind::Silence:
            return 0;
        case Kind::Counter:
            // The count wraps within 24 bits, so 0x7FFFFF is followed, at a step of 1, by
            // -8388608.
            return signExtend24(uint32_t(start + frame * step));
        case Kind::Sine: {
            // Guards the integer division and remainder by the rate below.
            if (rateHz == 0) return 0;
            // Whole seconds and the frames within one are taken apart, so
            // that a large frame index loses no precision.
            double phase = fraction(frequencyHz * double(frame / rateHz)) +
                           fraction(frequencyHz * double(frame % rateHz) / rateHz);
            return int32_t(std::lround(amplitude * std::sin(kTwoPi * phase)));
        }
    }
    return 0;
}

// Spaces the channels 0x100000 apart so that swapped channels show. Only 16 starts fit in 24 bits:
// channel 16 repeats channel 0.
VeskSignal defaultVeskSignal(uint32_t channel) { return VeskSignal::counter(channel << 20); }

}  // namespace platform::sim
