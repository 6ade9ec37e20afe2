// The device's sample clock on the bus's ticks.
#include <gtest/gtest.h>

#include "VeskCip.h"
#include "VeskSampleClock.h"

namespace platform::sim {
namespace {

// Ticks where the clock is checked: around 3 s, and far out, where a
// clock that rounds per frame would have drifted.
constexpr uint64_t kTicks[] = {3 * kTicksPerSecond + 1, 3600 * kTicksPerSecond + 12345,
                               7 * 24 * 3600 * kTicksPerSecond + 777};

struct ClockCase {
    uint32_t rateHz;
    // Parts per billion: 100000 turns 48000 Hz into 48004.8 Hz. Even the smallest offset, 1 ppb at
    // 32000 Hz, adds about 19 frames over a week, so a clock that dropped it would miss the
    // tolerance of one frame.
    int64_t ppb;
};

class VeskSampleClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(VeskSampleClockTest, FramesComeDueAtTheirInstantsAndKeepTheRateOverAWeek) {
    VeskSampleClock clock;
    clock.set(GetParam().rateHz, GetParam().ppb, 0);
    double perTick = GetParam().rateHz * (1 + GetParam().ppb * 1e-9) / kTicksPerSecond;
    for (uint64_t tick : kTicks) {
        // Frames are numbered from 0, so the count of frames strictly before a tick is also the
        // number of the first frame at or after it.
        uint64_t due = clock.framesBefore(tick);
        EXPECT_NEAR(double(due), tick * perTick, 1.0);
        EXPECT_LT(clock.frameTick(due - 1), tick) << "the last frame due lies before";
        EXPECT_GE(clock.frameTick(due), tick) << "the next one not";
        EXPECT_EQ(clock.nearestFrame(clock.frameTick(due)), due);
        uint64_t at = clock.frameTick(due);
        // The extra tick makes up for the cast, which cuts off the fraction. 0.4 and 0.6 of a
        // period lie on either side of the midpoint where the nearest frame changes.
        EXPECT_EQ(clock.nearestFrame(at + uint64_t(clock.periodTicks() * 0.4) + 1), due);
        EXPECT_EQ(clock.nearestFrame(at + uint64_t(clock.periodTicks() * 0.6) + 1), due + 1);
    }
}

TEST_P(VeskSampleClockTest, AChangeOfRateGoesOnFromTheFrameDueThen) {
    VeskSampleClock clock;
    clock.set(GetParam().rateHz, GetParam().ppb, 0);
    const uint64_t at = kTicks[0];
    const uint64_t due = clock.framesBefore(at);
    // Frames already due keep their numbers, and the next one moves to the tick of the change.
    // From 48000 Hz at 100000 ppb the clock goes to 24000 * 0.9999 = 23997.6 Hz.
    clock.set(GetParam().rateHz / 2, -GetParam().ppb, at);
    EXPECT_EQ(clock.frameTick(due), at) << "the first frame of the new rate falls on the change";
    EXPECT_EQ(clock.framesBefore(at), due);
    EXPECT_NEAR(double(clock.framesBefore(at + kTicksPerSecond) - due),
                GetParam().rateHz / 2 * (1 - GetParam().ppb * 1e-9), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, VeskSampleClockTest,
                         ::testing::Values(ClockCase{44100, 0}, ClockCase{48000, 100000},
                                           ClockCase{192000, -1000000}, ClockCase{32000, 1}));

TEST(VeskSampleClock, AStoppedClockHasNoFramesDue) {
    VeskSampleClock clock;
    clock.set(48000, 0, 0);
    uint64_t due = clock.framesBefore(kTicks[0]);
    // A rate of 0 holds the count where it stands, however far the tick. The restart gives the
    // next frame its own tick and does not make up for the pause.
    clock.set(0, 0, kTicks[0]);
    EXPECT_EQ(clock.framesBefore(kTicks[1]), due);
    clock.set(48000, 0, kTicks[1]);
    EXPECT_EQ(clock.frameTick(due), kTicks[1]);
}

}  // namespace
}  // namespace platform::sim
