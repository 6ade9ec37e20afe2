#include "ytar_vesk_pal.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "SimClock.h"

using platform::SimClock;

namespace {

constexpr uint64_t kNsPerMs = 1000000;

}  // namespace

TEST(Swap32, ReversesEachWordInPlaceOrIntoACopy) {
    const std::array<uint8_t, 8> in = {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
    const std::array<uint8_t, 8> swapped = {4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0};

    std::array<uint8_t, 8> data = in;
    ytar::pal::swap32(data.data(), 2);
    EXPECT_EQ(data, swapped);

    std::array<uint8_t, 8> copy{};
    ytar::pal::swap32(copy.data(), in.data(), 2);
    EXPECT_EQ(copy, swapped);

    // Neither buffer need be aligned.
    uint8_t odd[9] = {};
    ytar::pal::swap32(odd + 1, in.data(), 2);
    EXPECT_EQ(0, std::memcmp(odd + 1, swapped.data(), 8));
    ytar::pal::swap32(odd + 1, 2);
    EXPECT_EQ(0, std::memcmp(odd + 1, in.data(), 8));
}

TEST(Swap32, CountZeroChangesNothing) {
    std::array<uint8_t, 4> data = {1, 2, 3, 4};
    std::array<uint8_t, 4> to = {9, 9, 9, 9};
    ytar::pal::swap32(data.data(), 0);
    ytar::pal::swap32(to.data(), data.data(), 0);
    EXPECT_EQ(data, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(to, (std::array<uint8_t, 4>{9, 9, 9, 9}));
}

// The helpers read the machine's clock, here a manual one.
class PalClock : public ::testing::Test {
protected:
    void TearDown() override { SimClock::useMonotonic(); }

    // Runs delay(ms) on a thread while this one moves the clock by step, and
    // returns the clock reading at which the delay returned.
    static uint64_t delayReturnsAt(unsigned int ms, uint64_t stepNs) {
        std::atomic<bool> done{false};
        uint64_t returnedAt = 0;
        std::thread sleeper([&] {
            ytar::pal::delay(ms);
            returnedAt = SimClock::now();
            done = true;
        });
        while (!done) {
            SimClock::advance(stepNs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sleeper.join();
        return returnedAt;
    }
};

TEST_F(PalClock, ClocksCountMicrosecondsAndMilliseconds) {
    SimClock::useManual(1234567890123ull);
    EXPECT_EQ(ytar::pal::time64(), 1234567890ull);
    EXPECT_EQ(ytar::pal::time64wrap(), 1234567890ull);
    EXPECT_EQ(ytar::pal::time(), 1234567u);
}

TEST_F(PalClock, TimeDifferencesStayRightAcrossTheWrap) {
    const uint64_t wrapMs = uint64_t{1} << 32;
    struct Case {
        uint64_t startMs;
        uint32_t stepMs;
    };
    const Case cases[] = {
        {wrapMs - 3, 10},         // crosses the wrap
        {wrapMs - 1, 1},          // lands on it
        {2 * wrapMs - 5000, 9000},  // the second wrap
        {1000, 250},              // an ordinary interval
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startMs);
        SimClock::useManual(c.startMs * kNsPerMs);
        const uint32_t before = ytar::pal::time();
        SimClock::advance(c.stepMs * kNsPerMs);
        const uint32_t after = ytar::pal::time();
        EXPECT_EQ(uint32_t(after - before), c.stepMs);
        EXPECT_EQ(ytar::pal::time64() / 1000, c.startMs + c.stepMs);
    }
}

TEST_F(PalClock, DelayZeroReturnsAtOnce) {
    SimClock::useManual(0);
    ytar::pal::delay(0);  // the clock stands still: any wait would never end
    EXPECT_EQ(SimClock::now(), 0u);
}

TEST_F(PalClock, DelayEndsWhenTheClockHasMoved) {
    SimClock::useManual(0);
    EXPECT_GE(delayReturnsAt(5, kNsPerMs), 5 * kNsPerMs);

    // Past 4294967 ms, ms * 1000 no longer fits 32 bits: the delay is not cut short.
    SimClock::useManual(0);
    EXPECT_GE(delayReturnsAt(4294968, 100000 * kNsPerMs), 4294968 * kNsPerMs);
}
