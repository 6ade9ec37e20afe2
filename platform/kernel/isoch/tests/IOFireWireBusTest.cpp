/*
 * Checks which programs a local isochronous port accepts before anything runs, and that nubs on
 * one kernel bus share one IOFireWireBus. The rejection tests build a small DCL program, spoil one
 * thing in it, ask the bus for a port, and expect null plus a matching reason in the kernel log.
 * The log is cleared after each rejection, so a reason can't be left over from an earlier case.
 * The last test needs no bus: it compares the sizes of the DCL structures with the block sizes
 * that the receive ring also uses.
 */
#include <IOKit/firewire/IOFireWireNub.h>
#include <platform/kernel/KernelLog.h>

#include "FireWireBus.h"
#include "KernelIsochTestSupport.h"

namespace isochtest {
namespace {

using platform::kernel::FireWireBus;

// With a null bus the topology is never set, which gives the caller a unit whose getBus() is null.
// The returned Owned takes over the reference from new.
Owned<IOFireWireUnit> unitOn(FireWireBus* bus) {
    auto* unit = new IOFireWireUnit;
    unit->init();
    if (bus) unit->setTopology(bus, 0x1234, 0xFFC1, 1);
    return Owned<IOFireWireUnit>(unit);
}

TEST(IOFireWireBus, ANubsBusIsTheOneOfItsKernelBusUntilThatIsForgotten) {
    FireWireBus one(std::make_shared<platform::sim::FwBus>(platform::sim::FwBusConfig{1}));
    FireWireBus two(std::make_shared<platform::sim::FwBus>(platform::sim::FwBusConfig{2}));
    Owned<IOFireWireUnit> a = unitOn(&one), b = unitOn(&one), c = unitOn(&two), none = unitOn(nullptr);

    ASSERT_NE(a->getBus(), nullptr);
    EXPECT_EQ(a->getBus(), b->getBus());
    EXPECT_NE(a->getBus(), c->getBus());
    EXPECT_NE(a->getBus()->isochBus(), c->getBus()->isochBus());
    EXPECT_EQ(none->getBus(), nullptr);

    // Held weakly on purpose: a shared_ptr here would itself keep the isochronous bus alive, and
    // expired() below could not become true.
    std::weak_ptr<IsochBus> before = a->getBus()->isochBus();
    IOFireWireBus::forgetBus(&one);
    EXPECT_TRUE(before.expired()) << "nothing of it was still in use";
    EXPECT_NE(a->getBus()->isochBus(), nullptr);
    // The getBus() call just above made a new bus for one, so it has to be forgotten a second
    // time. Both kernel buses are locals, and this drops what is kept for them before they go out
    // of scope.
    IOFireWireBus::forgetBus(&one);
    IOFireWireBus::forgetBus(&two);
}

class LocalPortTest : public IsochKernelTest {
protected:
    // Rejected programs are null, with the reason in the kernel log.
    void expectRejected(IOFWLocalIsochPort* port, const char* reason) {
        // EXPECT does not end the test, so a port that was made against expectation is still
        // released here and the remaining cases run.
        EXPECT_EQ(port, nullptr);
        if (port) port->release();
        EXPECT_TRUE(platform::KernelLog::contains(reason)) << "log says: " << reason;
        platform::KernelLog::clear();
    }
    DmaBuffer buffer{4096, kIODirectionOutIn};
    // Ordinary fixture memory that is no part of buffer's mapping, so an address in it falls
    // outside the memory map in buffer.info().
    uint8_t outside[64] = {};
};

TEST_F(LocalPortTest, ATalkingPortRefusesSendProgramsItCannotRun) {
    struct Case {
        const char* name;
        std::function<void(IOFWDCLPool* pool, IOFWDCLPool* other)> build;
        const char* reason;
    };
    auto range = [](void* at, IOByteCount length) {
        return IOVirtualRange{reinterpret_cast<IOVirtualAddress>(at), length};
    };
    const Case cases[] = {
        {"an empty pool", [](IOFWDCLPool*, IOFWDCLPool*) {}, "has no DCL"},
        {"a range outside the map",
         [&](IOFWDCLPool* pool, IOFWDCLPool*) {
             IOVirtualRange r = range(outside, sizeof outside);
             pool->allocateSendPacket(nullptr, 1, &r);
         },
         "outside the program's memory map"},
        {"a packet too large",
         [&](IOFWDCLPool* pool, IOFWDCLPool*) {
             // Both ranges lie inside the map, so only their sum of 4096 + 4 = 4100 bytes can be
             // the ground for refusal.
             IOVirtualRange r[2] = {range(buffer.bytes(), 4096), range(buffer.bytes(), 4)};
             pool->allocateSendPacket(nullptr, 2, r);
         },
         "more than an isochronous packet carries"},
        {"a branch into another pool",
         [&](IOFWDCLPool* pool, IOFWDCLPool* other) {
             IOVirtualRange r = range(buffer.bytes(), 8);
             IOFWDCL* mine = pool->allocateSendPacket(nullptr, 1, &r);
             // The range is valid for either pool; the only thing wrong is that the branch target
             // was allocated from other while the leader names pool.
             mine->setBranch(other->allocateSendPacket(nullptr, 1, &r));
         },
         "branches out of its pool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New pools for each case keep the DCLs of one case out of the next program. The empty
        // pool case depends on this.
        Owned<IOFWDCLPool> pool(bus->createDCLPool()), other(bus->createDCLPool());
        c.build(pool.get(), other.get());
        DCLNuDCLLeader leader{};
        leader.opcode = kDCLNuDCLLeaderOp;
        leader.program = pool.get();
        expectRejected(bus->createLocalIsochPort(true, &leader, buffer.info()), c.reason);
    }

    // A talking port takes its program through a leader command, so a plain label in that place is
    // refused even with good task info.
    DCLLabel notALeader{};
    notALeader.opcode = kDCLLabelOp;
    expectRejected(bus->createLocalIsochPort(true, &notALeader, buffer.info()), "one leader command");
}

TEST_F(LocalPortTest, AListeningPortRefusesReceiveProgramsItCannotRun) {
    DCLLabel label{}, stray{};
    DCLTransferPacket packet{};
    DCLJump jump{};
    DCLUpdateDCLList update{};
    DCLCommand* outsideList[1] = {&stray};
    // Rebuilds the smallest valid program: label, one 64-byte packet, and a dynamic jump back to
    // the label. Each case then spoils one aspect of it. The stray label is well formed but linked
    // from nowhere, so a jump or update list naming it leaves the list.
    auto reset = [&] {
        label = DCLLabel{};
        label.opcode = kDCLLabelOp;
        label.pNextDCLCommand = &packet;
        packet = DCLTransferPacket{};
        packet.opcode = kDCLReceivePacketStartOp;
        packet.buffer = buffer.bytes();
        packet.size = 64;
        packet.pNextDCLCommand = &jump;
        jump = DCLJump{};
        jump.opcode = kDCLJumpOp | kFWDCLOpDynamicFlag;
        jump.pJumpDCLLabel = &label;
        stray = DCLLabel{};
        stray.opcode = kDCLLabelOp;
        update = DCLUpdateDCLList{};
        update.opcode = kDCLUpdateDCLListOp;
    };
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"an unknown opcode", [&] { packet.opcode = 99; }, "opcode the executor does not run"},
        {"a flag on a packet", [&] { packet.opcode |= kFWDCLOpDynamicFlag; },
         "opcode the executor does not run"},
        {"a jump out of the list", [&] { jump.pJumpDCLLabel = &stray; }, "jumps to no label"},
        {"a jump to a packet", [&] { jump.pJumpDCLLabel = reinterpret_cast<DCLLabel*>(&packet); },
         "jumps to no label"},
        {"a list that loops", [&] { jump.pNextDCLCommand = &label; }, "loops back into the list"},
        {"a buffer outside the map", [&] { packet.buffer = outside; }, "outside the program's memory map"},
        {"no buffer", [&] { packet.size = 0; }, "has no buffer"},
        {"an update list naming outsiders",
         [&] {
             // The update command has to be linked behind the jump to belong to the list at all;
             // only then is its reference to stray examined.
             jump.pNextDCLCommand = &update;
             update.dclCommandList = outsideList;
             update.numDCLCommands = 1;
         },
         "updates commands outside the list"},
        {"no packet", [&] { label.pNextDCLCommand = &jump; }, "receives no packet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.spoil();
        expectRejected(bus->createLocalIsochPort(false, &label, buffer.info()), c.reason);
    }
    // The counterpart to the cases: the same program without a spoiled field must yield a port,
    // which shows that the refusals came from the changes.
    reset();
    Owned<IOFWLocalIsochPort> port(bus->createLocalIsochPort(false, &label, buffer.info()));
    EXPECT_TRUE(port) << "the unspoilt program runs";
}

TEST_F(LocalPortTest, TaskInfoAndStartEventsAskNothingTheExecutorLacks) {
    DCLLabel label{};
    label.opcode = kDCLLabelOp;
    DCLTransferPacket packet{};
    packet.opcode = kDCLReceivePacketStartOp;
    packet.buffer = buffer.bytes();
    packet.size = 64;
    label.pNextDCLCommand = &packet;

    // A private copy, because info points at aux and each change below would otherwise alter the
    // task info that buffer hands out.
    DCLTaskInfoAux aux = *buffer.info()->auxInfo;
    DCLTaskInfo info{&aux};
    aux.version = 1;
    expectRejected(bus->createLocalIsochPort(false, &label, &info), "version 2");
    // Restores the valid version first, so that the work loop is the only thing left to object to.
    // Its pointer is merely non-null and names no real work loop.
    aux = *buffer.info()->auxInfo;
    aux.u.v2.workloop = reinterpret_cast<IOWorkLoop*>(&aux);
    expectRejected(bus->createLocalIsochPort(false, &label, &info), "no work loop");
    expectRejected(bus->createLocalIsochPort(false, &label, buffer.info(), 1, 0, 0), "start event");

    // Without a map a buffer may lie anywhere.
    packet.buffer = outside;
    Owned<IOFWLocalIsochPort> port(bus->createLocalIsochPort(false, &label, nullptr));
    EXPECT_TRUE(port);
}

TEST(DCLLayout, CommandsFitTheBlockTheDriverAllocatesForThem) {
    // Per packet 40 bytes, per group 200, for the overrun branch 136.
    constexpr size_t pointer = sizeof(DCLCommand*);
    // The added pointer is the size of one entry in an update list's dclCommandList, counted once
    // per packet.
    EXPECT_LE(sizeof(DCLTransferPacket) + pointer, 40u);
    // Two update lists are counted because a group may publish its packets and its time stamp
    // separately, as ReceiveRing::buildGroup does; the pointer is the stamp list's single entry.
    EXPECT_LE(sizeof(DCLLabel) + 2 * sizeof(DCLUpdateDCLList) + sizeof(DCLTimeStamp) +
                  sizeof(DCLCallProc) + sizeof(DCLJump) + pointer,
              200u);
    // The overrun branch has neither an update list nor a time stamp, hence the smaller allowance.
    EXPECT_LE(sizeof(DCLLabel) + sizeof(DCLTransferPacket) + sizeof(DCLCallProc) + sizeof(DCLJump),
              136u);
}

}  // namespace
}  // namespace isochtest
