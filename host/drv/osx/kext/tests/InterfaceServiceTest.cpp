// The interface service: device slots, claiming, population from the
// register block, bus resets and the notification path.
#include "DriverTestSupport.h"

#include "VeskDeviceConfig.h"
#include "VeskRegisters.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using platform::KernelLog;
using namespace ytar::vesk;
namespace sim = platform::sim;

int countOf(const std::vector<int>& events, int event) {
    return int(std::count(events.begin(), events.end(), event));
}

class InterfaceServiceTest : public DriverTest {};

// Three devices fill the lowest three slots, so after one removal the freed slot is the lowest
// free one and the next arrival must take it. The slot is found by GUID, since arrival order need
// not follow the order of the calls.
TEST_F(InterfaceServiceTest, SlotsAreTakenLowestFreeAndFreedWithState7) {
    auto a = machine->addDefaultInterface();
    auto b = machine->addDefaultInterface();
    auto c = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(3));
    int slotB = slotOf(b->guid());
    ASSERT_GE(slotB, 0);
    attachClient();

    ASSERT_TRUE(machine->removeInterface(b->guid()));
    ASSERT_TRUE(eventually([&] { return stateOf(slotB) == DEVICE_STATE_REMOVED; }));
    EXPECT_EQ(inLoop([&] { return (void*)gpMUVVESK->slot(slotB).nub; }), nullptr);
    ASSERT_TRUE(eventually([&] { return countOf(client->events(), BUS_NOTIFICATION_DEVICE_REMOVED) == 1; }));
    // Lets the restart that follows the removal finish, so the new arrival is seen on its own.
    ASSERT_TRUE(waitReady(2));

    auto d = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(3));
    EXPECT_EQ(slotOf(d->guid()), slotB);
    EXPECT_GE(slotOf(a->guid()), 0);
    EXPECT_GE(slotOf(c->guid()), 0);
}

// Compares the complete event list, so an extra or reordered event fails too. The client is
// attached after the first restart, which keeps the arrival's own events out of the list. With no
// device left the driver still counts as ready.
TEST_F(InterfaceServiceTest, RemovingTheLastDeviceReportsReady) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    EXPECT_NE(device->owner(), vesk::kOwnerNone);
    attachClient();

    ASSERT_TRUE(machine->removeInterface(device->guid()));
    ASSERT_TRUE(eventually([&] { return client->events().size() >= 2; }));
    EXPECT_EQ(client->events(), (std::vector<int>{BUS_NOTIFICATION_DEVICE_REMOVED, BUS_NOTIFICATION_READY}));
    EXPECT_EQ(inLoop([] { return gpMUVVESK->readyFlag(); }), 1u);
    EXPECT_EQ(inLoop([] { return gpMUVVESK->deviceCount(); }), 0u);
}

TEST_F(InterfaceServiceTest, BusResetMarksNotReadyUntilTheRestart) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    attachClient();

    machine->resetBus(0);
    ASSERT_TRUE(eventually([&] { return countOf(client->events(), BUS_NOTIFICATION_BUS_RESET) == 1; }));
    EXPECT_TRUE(KernelLog::contains("MUVVESK: bus reset"));
    ASSERT_TRUE(eventually([&] { return countOf(client->events(), BUS_NOTIFICATION_READY) >= 1; }));
    // The client was attached once the device was ready, so the reset must be the first thing it
    // hears. READY may come more than once, hence the looser check above.
    EXPECT_EQ(client->events().front(), BUS_NOTIFICATION_BUS_RESET);
    EXPECT_EQ(inLoop([] { return gpMUVVESK->readyFlag(); }), 1u);
}

TEST_F(InterfaceServiceTest, DisabledDeviceIsClaimedAndReadWithState5) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    ioctl::DISABLED_DEVICES_TABLE table{};
    // Entry 7 is used although the device sits in slot 0: the table is searched by GUID, and its
    // index has no relation to the slot.
    table.guids[7] = device->guid();
    // Both calls share one visit to the work loop, so the table is set before the requested
    // restart can look at it.
    inLoop([&] {
        gpMUVVESK->SetDisabledDevicesTable(&table);
        gpMUVVESK->RequestStreamingRestart();
        return 0;
    });
    ASSERT_TRUE(eventually([] { return stateOf(0) == DEVICE_STATE_DISABLED; }));
    EXPECT_NE(device->owner(), vesk::kOwnerNone);
    // Disabling changes the state, but the device still has an owner and its global section still
    // counts as read.
    EXPECT_EQ(inLoop([] { return gpMUVVESK->slot(0).globalRead; }), 1u);
}

TEST_F(InterfaceServiceTest, ForeignOwnedDeviceStaysNotOwnedUntilAClaimSucceeds) {
    const uint64_t foreign = 0xFFC2000100000000ull;
    auto config = sim::defaultVeskConfig(1);
    config.faults.foreignOwner = foreign;
    config.faults.foreignOwnerKeptAtReset = true;
    auto device = machine->addInterface(config);
    ASSERT_TRUE(eventually([] { return KernelLog::contains("MUVVESK: could not get ownership"); }));
    ASSERT_TRUE(eventually([] { return stateOf(0) == DEVICE_STATE_NOT_OWNED; }));
    EXPECT_EQ(device->owner(), foreign);

    // A later restart in the same generation does not claim again, nor turn
    // the device active.
    KernelLog::clear();
    inLoop([] { gpMUVVESK->RequestStreamingRestart(); return 0; });
    // Waits for the restart's own log line before asking for readiness. The ready flag may still
    // be 1 from the earlier restart, and waitReady alone could then return too soon. It also shows
    // that a device the driver does not own does not hold back readiness.
    ASSERT_TRUE(eventually([] { return KernelLog::contains("MUVVESK::RestartStreaming"); }));
    ASSERT_TRUE(waitReady(1));
    EXPECT_EQ(stateOf(0), DEVICE_STATE_NOT_OWNED);
    EXPECT_FALSE(KernelLog::contains("MUVVESK: could not get ownership"));

    // The other host lets go; after the next bus reset the claim succeeds.
    device->setForeignOwner(vesk::kOwnerNone, false);
    machine->resetBus(0);
    ASSERT_TRUE(eventually([] { return stateOf(0) == DEVICE_STATE_ACTIVE; }));
    EXPECT_NE(device->owner(), vesk::kOwnerNone);
    EXPECT_NE(device->owner(), foreign);
}

// 26 quadlets make a global section of 104 bytes. The clock capabilities still come from the
// device, while the clock source names lie outside what it offers and keep the driver's default
// text.
TEST_F(InterfaceServiceTest, ShortGlobalSectionKeepsTheDefaults) {
    auto config = sim::defaultVeskConfig(1);
    config.globalQuadlets = 26;
    machine->addInterface(config);
    ASSERT_TRUE(waitReady(1));
    std::string names = inLoop([] {
        const auto& slot = gpMUVVESK->slot(0);
        std::string text;
        // The names sit in the slot as quadlets, so the byte offset is divided by 4 to index them
        // and textChar picks out single characters. The string is built on the work loop, and no
        // reference into the slot leaves it.
        for (size_t i = 0; i < 40; ++i) text += vesk::textChar(&slot.global[vesk::GLOBAL_SYNC_NAMES / 4], i);
        return text;
    });
    EXPECT_EQ(names.substr(0, 12), "AES 1\\AES 2\\");
    EXPECT_EQ(inLoop([] { return gpMUVVESK->slot(0).globalWord(vesk::GLOBAL_CLOCK_CAPS); }),
              config.clock.caps);
    EXPECT_EQ(stateOf(0), DEVICE_STATE_ACTIVE);
}

// Each limit is exceeded once: three transmitters become 2, five receivers become 4, and a
// 40-character name is cut to 31 characters. The first transmitter offers 20 names, and index 15
// must still read "Input 115".
TEST_F(InterfaceServiceTest, OversizeEntriesAreClampedToTheSlot) {
    auto config = sim::defaultVeskConfig(1);
    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i) many.push_back("Input " + std::to_string(100 + i));
    const std::string longName(40, 'L');
    config.transmitters.entries = {
        {20, 0, many}, {3, 0, {longName, longName, longName}}, {2, 0, {"x", "y"}}};
    // Entries are 7 quadlets longer than the minimum. The second transmitter's name can be found
    // only by stepping with the size the device reports, not with a fixed one.
    config.transmitters.entryQuadlets = vesk::kEntryMinQuadlets + 7;
    config.receivers.entries.assign(5, sim::VeskEntry{2, 0, {"L", "R"}});
    machine->addInterface(config);
    ASSERT_TRUE(waitReady(1));

    struct Seen {
        UInt32 tx, rx;
        std::string name0, name15, longOne;
    };
    // Seen holds its names as strings, so they are copied on the work loop and stay valid whatever
    // later happens to the slot.
    Seen seen = inLoop([] {
        const auto& slot = gpMUVVESK->slot(0);
        return Seen{slot.txCount, slot.rxCount, slot.tx[0].channelNames[0],
                    slot.tx[0].channelNames[15], slot.tx[1].channelNames[0]};
    });
    EXPECT_EQ(seen.tx, 2u);
    EXPECT_EQ(seen.rx, 4u);
    EXPECT_EQ(seen.name0, "Input 100");
    EXPECT_EQ(seen.name15, "Input 115");
    EXPECT_EQ(seen.longOne, std::string(31, 'L'));
}

TEST_F(InterfaceServiceTest, NotificationBitsAreActedOnEach) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    attachClient();
    // Taken beforehand because the test checks the increase, not an absolute value.
    SInt32 lockChanges = AtomicLoad(gMLNRMUVVESK);

    // The extra 0x00420000 has no named bit here. It must still reach the client, which is handed
    // the word unchanged.
    const UInt32 q = vesk::NOTIFY_RX_CONFIG_CHANGED | vesk::NOTIFY_TX_CONFIG_CHANGED |
                     vesk::NOTIFY_LOCK_CHANGED | 0x00420000;
    device->notify(q);
    ASSERT_TRUE(eventually([&] { return countOf(client->events(), BUS_NOTIFICATION_NOTIFICATIONS_WAITING) == 1; }));
    auto events = client->events();
    // Receive and transmit changes arriving in one word give a single CONFIG_CHANGED, sent before
    // the waiting event. Having waited for the latter, the copied list therefore holds both.
    EXPECT_EQ(events[0], BUS_NOTIFICATION_CONFIG_CHANGED);
    EXPECT_EQ(events[1], BUS_NOTIFICATION_NOTIFICATIONS_WAITING);
    EXPECT_EQ(client->TakeNotificationBits(0), q);
    // Taking the bits clears them, so a second call returns 0. The slot keeps its own copy of the
    // last word, checked below.
    EXPECT_EQ(client->TakeNotificationBits(0), 0u);
    EXPECT_EQ(AtomicLoad(gMLNRMUVVESK), lockChanges + 1);
    EXPECT_EQ(inLoop([] { return gpMUVVESK->slot(0).lastNotification; }), q);
    // The configuration bits request a restart, which ends ready again.
    ASSERT_TRUE(eventually([&] { return countOf(client->events(), BUS_NOTIFICATION_READY) >= 1; }));
}

TEST_F(InterfaceServiceTest, FullRingDropsAndCountsAndTheDrainEmptiesIt) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    attachClient();
    KernelLog::clear();

    // Hold the work loop so the drain cannot run while the burst arrives.
    const size_t burst = 1500;
    inLoop([&] {
        // The wait runs inside the work loop call on purpose: returning earlier would let the
        // drain start and make room, and the number of dropped notifications would vary.
        device->notify(0x00010000, burst);
        return eventually([&] { return device->counters().notificationsDelivered >= burst; });
    });
    // One waiting event is sent for each notification kept: 1023 fit in the ring, and the other
    // 477 of the 1500 are dropped and counted.
    ASSERT_TRUE(eventually([&] {
        return countOf(client->events(), BUS_NOTIFICATION_NOTIFICATIONS_WAITING) == 1023;
    }));
    EXPECT_TRUE(KernelLog::contains(
        "MUVVESK::NotificationTimerFired found more than 100 pending write notifications"));
    EXPECT_TRUE(KernelLog::contains("MUVVESK: notification ring full, 477 notifications dropped"));
}

// Repeats arrival and removal under one driver load. The two removals follow each other without a
// wait, and each round ends only when the driver is ready with 0 devices, so nothing carries over
// into the next.
TEST_F(InterfaceServiceTest, InterfacesComeAndGoAtRunTime) {
    for (int round = 0; round < 3; ++round) {
        auto a = machine->addDefaultInterface();
        auto b = machine->addDefaultInterface();
        ASSERT_TRUE(waitReady(2));
        machine->removeInterface(a->guid());
        machine->removeInterface(b->guid());
        ASSERT_TRUE(waitReady(0));
    }
}

}  // namespace
