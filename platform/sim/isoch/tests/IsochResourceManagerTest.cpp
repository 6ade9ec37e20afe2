/*
 * Checks the bookkeeping of isochronous channels and bandwidth, with a new manager in each test so
 * that no allocation carries over. Channels come lowest first out of a mask of acceptable ones.
 * Bandwidth is a budget drawn down in units that depend on packet size and speed.
 */
#include "IsochResourceManager.h"

#include <gtest/gtest.h>

namespace platform::sim {
namespace {

TEST(IsochResourceManager, HandsOutTheLowestFreeAcceptableChannelUntilNoneIsLeft) {
    IsochResourceManager irm;
    // The mask accepts channels 1 and 3. The third request finds both taken and gets nothing,
    // though other channels are free.
    EXPECT_EQ(irm.allocateChannel(0b1010), 1u);
    EXPECT_EQ(irm.allocateChannel(0b1010), 3u);
    EXPECT_EQ(irm.allocateChannel(0b1010), std::nullopt);
    EXPECT_EQ(irm.allocateChannel(0), std::nullopt);

    for (uint32_t expected : {0u, 2u, 4u}) EXPECT_EQ(irm.allocateChannel(), expected);
    // Channels 0 to 4 are taken by now, which leaves 64 - 5 = 59.
    for (int i = 0; i < 59; ++i) ASSERT_TRUE(irm.allocateChannel());
    EXPECT_EQ(irm.freeChannels(), 0u);
    EXPECT_EQ(irm.allocateChannel(), std::nullopt);

    EXPECT_TRUE(irm.releaseChannel(3));
    EXPECT_EQ(irm.allocateChannel(), 3u);
}

TEST(IsochResourceManager, RefusesToReleaseWhatIsNotAllocated) {
    IsochResourceManager irm;
    EXPECT_FALSE(irm.releaseChannel(7));
    // One past the last channel, 63.
    EXPECT_FALSE(irm.releaseChannel(64));
    EXPECT_EQ(irm.freeChannels(), kAllIsochChannels);

    ASSERT_TRUE(irm.allocateBandwidth(100));
    // Releasing more than is out is refused as a whole: the 100 units stay allocated.
    EXPECT_FALSE(irm.releaseBandwidth(101));
    EXPECT_EQ(irm.freeBandwidth(), IsochResourceManager::kTotalBandwidth - 100);
    EXPECT_TRUE(irm.releaseBandwidth(100));
    EXPECT_EQ(irm.freeBandwidth(), IsochResourceManager::kTotalBandwidth);
}

TEST(IsochResourceManager, BandwidthRunsOutAtTheCycleBudget) {
    IsochResourceManager irm;
    ASSERT_TRUE(irm.allocateBandwidth(IsochResourceManager::kTotalBandwidth - 1));
    // One unit is left, and a request for two takes none of it.
    EXPECT_FALSE(irm.allocateBandwidth(2));
    EXPECT_EQ(irm.freeBandwidth(), 1u);
    EXPECT_TRUE(irm.allocateBandwidth(1));
    EXPECT_FALSE(irm.allocateBandwidth(1));
}

TEST(IsochResourceManager, UnitsGrowWithThePacketAndShrinkWithSpeed) {
    struct Case {
        uint32_t bytes;
        IsochSpeed speed;
        uint32_t units;
    };
    // Each packet costs 88 units plus its quadlets, 16 units each at S100 and half as much at each
    // faster speed. 308 bytes are 77 quadlets.
    const Case cases[] = {
        {0, IsochSpeed::S400, 88},
        {1, IsochSpeed::S400, 88 + 4},  // a started quadlet counts whole
        {308, IsochSpeed::S100, 88 + 77 * 16},
        {308, IsochSpeed::S200, 88 + 77 * 8},
        {308, IsochSpeed::S400, 88 + 77 * 4},
        {308, IsochSpeed::S800, 88 + 77 * 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsochResourceManager::bandwidthUnits(c.bytes, c.speed), c.units)
            << c.bytes << " bytes at S" << (100 << int(c.speed));
    }
    // Two streams of 1600-byte packets fit at S400, a third does not.
    IsochResourceManager irm;
    // 88 + 400 quadlets * 4 = 1688 units, so two streams take 3376 and a third would bring them to
    // 5064.
    uint32_t units = IsochResourceManager::bandwidthUnits(1600, IsochSpeed::S400);
    EXPECT_TRUE(irm.allocateBandwidth(units));
    EXPECT_TRUE(irm.allocateBandwidth(units));
    EXPECT_FALSE(irm.allocateBandwidth(units));
}

}  // namespace
}  // namespace platform::sim
