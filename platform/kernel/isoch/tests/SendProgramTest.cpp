/*
 * Runs a ring of isochronous send packets on the simulated bus and checks what a recording
 * listener hears, cycle by cycle. Each test builds a SendRing, starts its channel, lets a chosen
 * number of cycles pass with run() and then compares the recorded packets and the ring's logged
 * callbacks with values computed from the packet index. Packet n of the ring starts out with slot
 * n's content, so a payload tells which packet was sent and from where. The tests cover steady
 * sending, changing ranges through a notification, refused notifications, and stopping, also from
 * another ring's callback.
 */
#include "KernelIsochTestSupport.h"

namespace isochtest {
namespace {

using platform::sim::isochChannel;
using platform::sim::isochSy;
using platform::sim::isochTag;
using platform::sim::test::Joined;
using platform::sim::test::PacketRecorder;

// Three groups of four packets make a ring of 12, and a callback is due after each fourth packet.
constexpr int kGroups = 3;
constexpr int kPackets = 4;
constexpr int kRing = kGroups * kPackets;

class SendProgramTest : public IsochKernelTest {
protected:
    // What a listener heard, as slot numbers (the first byte of each slot).
    static std::vector<int> slotsOf(const std::vector<PacketRecorder::Heard>& heard) {
        std::vector<int> slots;
        // An empty packet becomes -1, so it can't be mistaken for slot 0.
        for (const auto& h : heard) slots.push_back(h.payload.empty() ? -1 : h.payload[0]);
        return slots;
    }

    PacketRecorder listener;
    Joined joined{*isoch, &listener};
};

TEST_F(SendProgramTest, SendsOnePacketPerCycleRoundTheRingWithCallbacksInOrder) {
    SendRing ring(bus.get(), kGroups, kPackets);
    ASSERT_EQ(ring.channel()->start(), kIOReturnSuccess);
    // Taken before run(), so it names the cycle in which packet 0 is expected.
    uint64_t first = nextCycle();
    // 29 cycles are two full rounds of 12 and five packets more. That wraps the ring twice and
    // ends one packet into a group, so 28 / 4 = 7 groups are complete.
    run(2 * kRing + 5);

    const auto& heard = listener.on(ring.channelNumber());
    ASSERT_EQ(heard.size(), size_t(2 * kRing + 5));
    for (size_t i = 0; i < heard.size(); ++i) {
        int packet = int(i % kRing);
        EXPECT_EQ(heard[i].cycle, first + i) << "one packet per cycle";
        EXPECT_EQ(heard[i].payload, SendRing::contentOf(packet, SendRing::lengthOf(packet)));
        EXPECT_EQ(isochTag(heard[i].header), 1u);
        EXPECT_EQ(isochSy(heard[i].header), 0u);
        EXPECT_EQ(isochChannel(heard[i].header), ring.channelNumber());
    }

    // Seven groups went out; each callback came after its group's last
    // packet and saw that packet's cycle in the group's time stamp.
    ASSERT_EQ(ring.calls.size(), 7u);
    for (size_t n = 0; n < ring.calls.size(); ++n) {
        EXPECT_EQ(ring.calls[n].group, int(n % kGroups)) << "ring order";
        // For call 1 this is first + 4 + 3 = first + 7, the cycle of the second group's last
        // packet.
        uint64_t lastPacket = first + n * kPackets + kPackets - 1;
        EXPECT_EQ(ring.calls[n].stamp, cycleTimerOf(lastPacket)) << "call " << n;
        // The low 12 bits of a cycle timer are the offset within the cycle, so the stamp must fall
        // on a cycle start. The shift below leaves the seconds field.
        EXPECT_EQ(ring.calls[n].stamp & 0xFFF, 0u);
        EXPECT_EQ(ring.calls[n].stamp >> 25, 3u);
    }
}

TEST_F(SendProgramTest, ModifyNotificationPicksUpNewRangesBeforeTheyGoOutAgain) {
    SendRing ring(bus.get(), kGroups, kPackets);
    ASSERT_EQ(ring.channel()->start(), kIOReturnSuccess);
    run(kRing);

    // Packet 0 now sends slot 7's bytes, 20 of them, but only once notified.
    IOVirtualRange moved{reinterpret_cast<IOVirtualAddress>(ring.slot(7)), 20};
    ASSERT_EQ(ring.dcl(0)->setRanges(1, &moved), kIOReturnSuccess);
    // A whole round without a notification: packet 0 goes out again, still with its old range.
    run(kRing);
    void* dcls[] = {ring.dcl(0)};
    ASSERT_EQ(ring.port()->notify(kFWNuDCLModifyNotification, dcls, 1), kIOReturnSuccess);
    run(kRing);

    const auto& heard = listener.on(ring.channelNumber());
    ASSERT_EQ(heard.size(), size_t(3 * kRing));
    // Packet 0 is heard at indexes 0, 12 and 24. Index 12 precedes the notification and 24 follows
    // it, while 25 is packet 1, which must be unchanged.
    EXPECT_EQ(heard[kRing].payload, SendRing::contentOf(0, SendRing::lengthOf(0))) << "not notified";
    EXPECT_EQ(heard[2 * kRing].payload, SendRing::contentOf(7, 20));
    EXPECT_EQ(heard[2 * kRing + 1].payload, SendRing::contentOf(1, SendRing::lengthOf(1)));
}

TEST_F(SendProgramTest, ABadNotificationChangesNothing) {
    SendRing ring(bus.get(), kGroups, kPackets);
    SendRing other(bus.get(), 1, 1);
    ASSERT_EQ(ring.channel()->start(), kIOReturnSuccess);

    // A stack buffer, so it lies outside the memory the ring has mapped.
    uint8_t outside[16] = {};
    IOVirtualRange good{reinterpret_cast<IOVirtualAddress>(ring.slot(9)), 8};
    IOVirtualRange bad{reinterpret_cast<IOVirtualAddress>(outside), sizeof outside};
    // Packet 0 gets a valid range and comes first in each list below. If notify applied entries
    // before checking them all, packet 0 would send slot 9.
    ring.dcl(0)->setRanges(1, &good);
    ring.dcl(1)->setRanges(1, &bad);
    struct Case {
        const char* name;
        IOFWDCLNotificationType type;
        std::vector<void*> dcls;
        IOReturn result;
    };
    const Case cases[] = {
        {"a range outside the map", kFWNuDCLModifyNotification, {ring.dcl(0), ring.dcl(1)},
         kIOReturnBadArgument},
        {"a DCL of another program", kFWNuDCLModifyNotification, {ring.dcl(0), other.dcl(0)},
         kIOReturnBadArgument},
        {"a classic notification", kFWDCLModifyNotification, {ring.dcl(0)}, kIOReturnUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied because notify takes a pointer to non-const entries and the cases are const.
        std::vector<void*> dcls = c.dcls;
        EXPECT_EQ(ring.port()->notify(c.type, dcls.data(), UInt32(dcls.size())), c.result);
    }
    run(kRing);
    EXPECT_EQ(slotsOf(listener.on(ring.channelNumber()))[0], 0) << "packet 0 kept its slot";
}

TEST_F(SendProgramTest, AfterStopNoCallbackStarts) {
    SendRing ring(bus.get(), kGroups, kPackets);
    ASSERT_EQ(ring.channel()->start(), kIOReturnSuccess);
    // Four cycles complete exactly one group, hence one callback.
    run(kPackets);
    ASSERT_EQ(ring.calls.size(), 1u);
    ring.channel()->stop();
    // This count is also the index of the first packet heard after the restart.
    size_t heard = listener.on(ring.channelNumber()).size();
    run(2 * kRing);
    EXPECT_EQ(ring.calls.size(), 1u);
    EXPECT_EQ(listener.on(ring.channelNumber()).size(), heard);

    // Started again, it runs from its first packet.
    ASSERT_EQ(ring.channel()->start(), kIOReturnSuccess);
    run(kPackets);
    EXPECT_EQ(slotsOf(listener.on(ring.channelNumber())).at(heard), 0);
    ASSERT_EQ(ring.calls.size(), 2u);
    // Group 0 again, not group 1: the restart doesn't resume where the stop fell.
    EXPECT_EQ(ring.calls[1].group, 0);
}

TEST_F(SendProgramTest, AChannelStoppedFromAnotherStreamsCallbackMissesItsOwnInTheSameCycle) {
    // Both rings' groups end in the same cycles; a's callbacks run first.
    SendRing a(bus.get(), kGroups, kPackets), b(bus.get(), kGroups, kPackets);
    ASSERT_EQ(b.channel()->start(), kIOReturnSuccess);
    ASSERT_EQ(a.channel()->start(), kIOReturnSuccess);
    // Group 1 ends with the eighth packet. At that point b has finished its own group 1 as well,
    // but its callback is still to come when a's callback stops it.
    a.onCall = [&](int group) {
        if (group == 1) b.channel()->stop();
    };
    run(3 * kPackets);
    EXPECT_EQ(a.calls.size(), 3u);
    ASSERT_EQ(b.calls.size(), 1u) << "b's callback of the stopping cycle did not start";
    EXPECT_EQ(b.calls[0].group, 0);
}

}  // namespace
}  // namespace isochtest
