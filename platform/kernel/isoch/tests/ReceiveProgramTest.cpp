/*
 * Runs receive programs against a simulated device that sends one packet per cycle while its host
 * has it enabled. The fixture's connect ties the device's transmitter to a ring through an
 * allocated and started channel; each test then advances the manual clock and reads the ring's
 * calls and slots. Since one packet fills one slot, cycle counts translate directly into groups
 * and callbacks. The last two tests change jump targets in a connected program.
 */
#include <platform/kernel/KernelLog.h>

#include <cstring>

#include "KernelIsochTestSupport.h"
#include "VeskStreamer.h"

namespace isochtest {
namespace {

using namespace platform::sim;

constexpr uint64_t kHostGuid = 0x0000AA0000000001ull;
constexpr int kGroups = 3;
constexpr int kPackets = 4;
constexpr int kRing = kGroups * kPackets;

class ReceiveProgramTest : public IsochKernelTest {
protected:
    void SetUp() override { fw->addDevice(device); }

    // Streams the device's transmitter 0 into ring, as the driver sets up a
    // receive stream: the device's port talks, the ring's port listens.
    void connect(ReceiveRing& ring) {
        devicePort.reset(RecordingPort::make("device", &journal));
        // The device learns its channel only when allocateChannel settles on one. This hook passes
        // the number on, so it must be set before the allocation.
        devicePort->onAllocate = [this](UInt32 ch) { host.setTxChannel(0, ch); };
        channel.reset(bus->createIsochChannel(true, 100, kFWSpeed400MBit));
        channel->setTalker(devicePort.get());
        channel->addListener(ring.port());
        ASSERT_EQ(channel->allocateChannel(), kIOReturnSuccess);
        ASSERT_EQ(channel->start(), kIOReturnSuccess);
        // Enabled last, so the ring is already listening when the first packet goes out.
        host.enable(true);
    }
    std::vector<int> groupsCalled(const ReceiveRing& ring) const {
        std::vector<int> groups;
        for (const auto& call : ring.calls) groups.push_back(call.group);
        return groups;
    }

    std::shared_ptr<FwBus> fw = std::make_shared<FwBus>(FwBusConfig{kHostGuid});
    std::shared_ptr<VeskDevice> device = VeskDevice::create(defaultVeskConfig(1));
    VeskStreamer streamer{isoch, fw, device};
    test::VeskHost host{*fw, device->guid()};
    std::vector<std::string> journal;
    Owned<RecordingPort> devicePort;
    Owned<IOFWIsochChannel> channel;
};

TEST_F(ReceiveProgramTest, GroupsGetTheDevicesPacketsAndTheCycleOfTheirLastOne) {
    ReceiveRing ring(bus.get(), kGroups, kPackets);
    connect(ring);
    uint64_t first = nextCycle();
    // 26 cycles fill the ring of 12 slots twice, giving 6 callbacks; the 2 further packets start a
    // group without finishing it.
    run(2 * kRing + 2);

    ASSERT_EQ(ring.calls.size(), 6u);
    for (size_t n = 0; n < ring.calls.size(); ++n) {
        EXPECT_EQ(ring.calls[n].group, int(n % kGroups)) << "ring order";
        // A group is stamped with the cycle of its fourth packet: call 0 with first + 3, call 5
        // with first + 23.
        EXPECT_EQ(ring.calls[n].stamp, cycleTimerOf(first + n * kPackets + kPackets - 1))
            << "call " << n;
    }

    // Each slot: the isochronous header in host order, then the CIP header
    // of the device's empty packet; nothing past the packet is touched.
    uint32_t header;
    std::memcpy(&header, ring.slot(5), 4);
    EXPECT_EQ(header, isochHeader(8, 1, channel->getChannel(), 0));
    uint8_t sid = host.nodeId() & 0x3F;
    EXPECT_EQ(std::vector<uint8_t>(ring.slot(5) + 4, ring.slot(5) + 12),
              (std::vector<uint8_t>{sid, 9, 0, 0, 0x90, 2, 0xFF, 0xFF}));
    // 4 bytes of isochronous header and 8 of CIP header end at byte 11, so byte 12 is the first
    // one that must stay untouched.
    EXPECT_EQ(ring.slot(5)[12], 0);

    channel->stop();
    // A whole ring's worth of cycles, enough for three more callbacks if the port were still
    // running.
    run(kRing);
    EXPECT_EQ(ring.calls.size(), 6u) << "no callback after stop";
}

TEST_F(ReceiveProgramTest, TimeStampsReachTheProgramOnlyThroughAnUpdateList) {
    for (bool publish : {true, false}) {
        SCOPED_TRACE(publish ? "listed" : "not listed");
        ReceiveRing ring(bus.get(), kGroups, kPackets, publish);
        connect(ring);
        uint64_t first = nextCycle();
        run(kPackets);
        ASSERT_EQ(ring.calls.size(), 1u);
        EXPECT_EQ(ring.calls[0].stamp, publish ? cycleTimerOf(first + kPackets - 1) : 0xFFFFFFFF);
        // The channel belongs to the fixture but refers to this ring's port, so it is dropped
        // before the ring goes out of scope at the end of the pass.
        channel.reset();
    }
}

TEST_F(ReceiveProgramTest, ACycleWithoutAPacketMovesNothing) {
    ReceiveRing ring(bus.get(), kGroups, kPackets);
    connect(ring);
    // Four packets complete group 0 and two leave group 1 half filled when the device falls
    // silent.
    run(kPackets + 2);
    host.enable(false);
    run(20);
    ASSERT_EQ(ring.calls.size(), 1u);

    host.enable(true);
    uint64_t resumed = nextCycle();
    run(2);
    ASSERT_EQ(ring.calls.size(), 2u);
    EXPECT_EQ(ring.calls[1].group, 1);
    // The half-filled group kept its place: its two missing packets come in cycles resumed and
    // resumed + 1, and the second gives the stamp.
    EXPECT_EQ(ring.calls[1].stamp, cycleTimerOf(resumed + 1));
}

TEST_F(ReceiveProgramTest, ADynamicJumpFollowsATargetChangedWhileItRuns) {
    ReceiveRing ring(bus.get(), kGroups, kPackets);
    connect(ring);
    run(kPackets);
    // Stored atomically, as the program may read the target while it runs. Group 2 has not been
    // reached yet, so its jump will see the new label.
    __atomic_store_n(&ring.jump(2)->pJumpDCLLabel, ring.overrunLabel(), __ATOMIC_RELEASE);
    // 8 cycles for groups 1 and 2, 1 for the overrun packet, and 4 for group 0 after the branch
    // leads back to it.
    run(2 * kPackets + 1 + kPackets);
    EXPECT_EQ(groupsCalled(ring), (std::vector<int>{0, 1, 2, ReceiveRing::kOverrun, 0}));
    uint32_t header;
    std::memcpy(&header, ring.overrunSlot(), 4);
    EXPECT_EQ(isochLength(header), 8u) << "the overrun branch took a packet";
}

TEST_F(ReceiveProgramTest, AJumpRetargetedOutOfTheListHaltsTheProgram) {
    ReceiveRing ring(bus.get(), kGroups, kPackets);
    connect(ring);
    DCLLabel stray{};
    stray.opcode = kDCLLabelOp;
    platform::KernelLog::clear();
    // The stray label is well formed but was not in the list when the port was made, so the jump
    // must refuse it at run time.
    __atomic_store_n(&ring.jump(0)->pJumpDCLLabel, &stray, __ATOMIC_RELEASE);
    // 36 cycles would bring nine callbacks from a running ring; only group 0, which finishes
    // before its jump, reports.
    run(3 * kRing);
    EXPECT_EQ(groupsCalled(ring), (std::vector<int>{0}));
    EXPECT_TRUE(platform::KernelLog::contains("jumps to no label of the list"));
}

}  // namespace
}  // namespace isochtest
