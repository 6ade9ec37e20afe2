/*
 * Follows an isochronous channel through allocation, start, stop and release, using ports that
 * write each call into a shared journal. Allocation first asks the ports what they support, then
 * takes one channel and its bandwidth, then tells the ports the result. The tests compare the
 * journal for call order and the resource manager's free channels and bandwidth for what was taken
 * or given back. A channel has to be allocated before it can start.
 */
#include "KernelIsochTestSupport.h"

namespace isochtest {
namespace {

using platform::sim::IsochResourceManager;
using platform::sim::IsochSpeed;
using Journal = std::vector<std::string>;

constexpr UInt32 kBandwidth = 308;
constexpr uint32_t kTotal = IsochResourceManager::kTotalBandwidth;

// A talker and two listeners on a bus of their own; with the default mask
// of the second listener, 4 and 5 are the only channels all three take.
struct Rig {
    // Bit n of a mask stands for channel n. The first listener takes 4 to 7 (0xF0) and the second
    // 2 to 5 (0x3C), so 0xF0 & 0x3C = 0x30 leaves 4 and 5.
    explicit Rig(IsochExecutor& executor, UInt64 secondChannels = 0x3C)
        : isoch(std::make_shared<IsochBus>(executor)),
          bus(IOFireWireBus::withIsochBus(isoch)),
          talker(RecordingPort::make("talker", &journal, kFWSpeed400MBit, ~0ull)),
          first(RecordingPort::make("first", &journal, kFWSpeed200MBit, 0xF0)),
          second(RecordingPort::make("second", &journal, kFWSpeed400MBit, secondChannels)),
          channel(bus->createIsochChannel(true, kBandwidth, kFWSpeed400MBit)) {
        channel->setTalker(talker.get());
        channel->addListener(first.get());
        channel->addListener(second.get());
    }
    IsochResourceManager& irm() { return isoch->resources(); }

    // Declared before the ports, which keep a pointer to it: it is built before them and destroyed
    // after them.
    Journal journal;
    std::shared_ptr<IsochBus> isoch;
    Owned<IOFireWireBus> bus;
    Owned<RecordingPort> talker, first, second;
    Owned<IOFWIsochChannel> channel;
};

class IsochChannelTest : public IsochKernelTest {
protected:
    Rig rig{executor};
};

TEST_F(IsochChannelTest, AsksEveryPortBeforeAnyGetsTheSameChannelAndSpeed) {
    ASSERT_EQ(rig.channel->allocateChannel(), kIOReturnSuccess);
    // S200 is the slowest of the three ports' limits (400, 200, 400), and 4 is the lowest channel
    // in the common mask 0x30.
    EXPECT_EQ(rig.journal,
              (Journal{"talker getSupported", "first getSupported", "second getSupported",
                       "talker allocatePort S200 ch4", "first allocatePort S200 ch4",
                       "second allocatePort S200 ch4"}));
    EXPECT_EQ(rig.channel->getChannel(), 4u);
    EXPECT_EQ(rig.channel->getSpeed(), kFWSpeed200MBit);
    EXPECT_EQ(rig.irm().freeChannels() & (1ull << 4), 0u);
    // Bandwidth is charged at the agreed S200, not at the S400 the channel was created with.
    EXPECT_EQ(rig.irm().freeBandwidth(),
              kTotal - IsochResourceManager::bandwidthUnits(kBandwidth, IsochSpeed::S200));
    EXPECT_EQ(rig.channel->allocateChannel(), kIOReturnBusy);

    rig.journal.clear();
    EXPECT_EQ(rig.channel->releaseChannel(), kIOReturnSuccess);
    EXPECT_EQ(rig.journal, (Journal{"talker releasePort", "first releasePort", "second releasePort"}));
    EXPECT_EQ(rig.irm().freeChannels(), platform::sim::kAllIsochChannels);
    EXPECT_EQ(rig.irm().freeBandwidth(), kTotal);

    rig.journal.clear();
    // A repeated release still reports success but reaches no port and gives nothing back twice.
    EXPECT_EQ(rig.channel->releaseChannel(), kIOReturnSuccess);
    EXPECT_TRUE(rig.journal.empty()) << "released once";
}

TEST_F(IsochChannelTest, AFailedAllocationLeavesNothingAllocated) {
    struct Case {
        const char* name;
        UInt64 secondChannels;
        std::function<void(Rig&)> arrange;
        IOReturn result;
        // What the journal holds after the three getSupported entries that every case starts with.
        Journal afterAsking;
    };
    auto nothing = [](Rig&) {};
    const Case cases[] = {
        {"no common channel", 0x1, nothing, kIOReturnNoResources, {}},
        {"common channels taken", 0x3C,
         [](Rig& r) {
             // Takes both common channels straight from the resource manager, so the ports still
             // agree and only the allocation can fail.
             r.irm().allocateChannel(1ull << 4);
             r.irm().allocateChannel(1ull << 5);
         },
         kIOReturnNoResources, {}},
        {"bandwidth taken", 0x3C, [](Rig& r) { r.irm().allocateBandwidth(kTotal - 100); },
         kIOReturnNoBandwidth, {}},
        {"a port refuses", 0x3C, [](Rig& r) { r.first->allocateStatus = kIOReturnNoMemory; },
         kIOReturnNoMemory,
         {"talker allocatePort S200 ch4", "first allocatePort S200 ch4", "talker releasePort"}},
        {"a port cannot say", 0x3C,
         [](Rig& r) { r.second->supportedStatus = kIOReturnNotReady; }, kIOReturnNotReady, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a rig with its own IsochBus, so resources taken in one case are free
        // again in the next.
        Rig r(executor, c.secondChannels);
        c.arrange(r);
        // Read after arrange, which may take resources itself. The failed allocation must return
        // to this state, not to a completely free bus.
        uint64_t channels = r.irm().freeChannels();
        uint32_t bandwidth = r.irm().freeBandwidth();

        EXPECT_EQ(r.channel->allocateChannel(), c.result);
        // Must be an ASSERT: with fewer than three entries, begin() + 3 below would run past the
        // end of the journal.
        ASSERT_GE(r.journal.size(), 3u);
        // When first refuses, only the talker is released, since it alone had accepted, and second
        // is never told of a channel.
        EXPECT_EQ(Journal(r.journal.begin() + 3, r.journal.end()), c.afterAsking);
        EXPECT_FALSE(r.channel->isAllocated());
        EXPECT_EQ(r.irm().freeChannels(), channels);
        EXPECT_EQ(r.irm().freeBandwidth(), bandwidth);
    }
}

TEST_F(IsochChannelTest, WithoutTheResourceManagerTheChannelIsOnlyChosen) {
    Owned<IOFWIsochChannel> channel(rig.bus->createIsochChannel(false, kBandwidth, kFWSpeed400MBit));
    channel->setTalker(rig.talker.get());
    channel->addListener(rig.second.get());
    ASSERT_EQ(channel->allocateChannel(), kIOReturnSuccess);
    // Without the first listener the common mask is the second's 0x3C, whose lowest channel is 2.
    EXPECT_EQ(channel->getChannel(), 2u);
    EXPECT_EQ(rig.irm().freeChannels(), platform::sim::kAllIsochChannels);
    EXPECT_EQ(rig.irm().freeBandwidth(), kTotal);
}

TEST_F(IsochChannelTest, StartsListenersBeforeTheTalkerAndStopsTheTalkerFirst) {
    // Nothing is allocated yet, so the start is refused.
    EXPECT_EQ(rig.channel->start(), kIOReturnNotReady);
    ASSERT_EQ(rig.channel->allocateChannel(), kIOReturnSuccess);
    rig.journal.clear();
    EXPECT_EQ(rig.channel->start(), kIOReturnSuccess);
    EXPECT_EQ(rig.channel->stop(), kIOReturnSuccess);
    EXPECT_EQ(rig.journal, (Journal{"first start", "second start", "talker start", "talker stop",
                                "first stop", "second stop"}));
}

}  // namespace
}  // namespace isochtest
