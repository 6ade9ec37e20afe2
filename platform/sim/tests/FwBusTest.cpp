// The bus as the kernel's FireWire stand-ins use it: numbering and
// generations, observer order and thread, transactions across resets and
// removals, time-outs, and device traffic into pseudo address spaces.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "SimTestSupport.h"

namespace platform::sim::test {
namespace {

// The serial decides the GUID, so devices need different serials to be on the bus together.
std::shared_ptr<VeskDevice> makeDevice(uint32_t serial, VeskFaults faults = {}) {
    VeskDeviceConfig config = defaultVeskConfig(serial);
    config.faults = std::move(faults);
    return VeskDevice::create(config);
}

class BusTest : public ::testing::Test {
protected:
    // Runs after the bus member is built and before a test adds its first device. From here on
    // simulated time moves just when a test advances it.
    void SetUp() override { SimClock::useManual(1000 * kMs); }
    FwBus bus{FwBusConfig{kHostGuid, 0x0001, "bus0"}};
};

TEST_F(BusTest, NodesAreRenumberedAndGenerationStepsOnEveryChange) {
    auto a = makeDevice(1), b = makeDevice(2), c = makeDevice(3);
    for (auto& d : {a, b, c}) bus.addDevice(d);
    EXPECT_EQ(bus.generation(), 3u);
    // Devices are numbered from 0 in the order they joined, and the host takes the number after
    // the last: three devices give it 3.
    EXPECT_EQ(bus.localNodeId(), 0xFFC3);
    EXPECT_EQ(bus.localGuid(), kHostGuid);
    EXPECT_EQ(bus.findNode(c->guid())->nodeId, 0xFFC2);

    ASSERT_TRUE(bus.removeDevice(b->guid()));
    EXPECT_EQ(bus.generation(), 4u);
    // The gap closes: c moves from 2 to 1 and the host from 3 to 2.
    EXPECT_EQ(bus.findNode(c->guid())->nodeId, 0xFFC1);
    EXPECT_EQ(bus.localNodeId(), 0xFFC2);
    EXPECT_FALSE(bus.findNode(b->guid()));
    // A removal that finds nothing changes nothing: the reset below brings generation 5, straight
    // after the 4 above.
    EXPECT_FALSE(bus.removeDevice(b->guid()));

    // The option makes the devices swap numbers, a from 0 to 1 and c from 1 to 0, so a node number
    // kept from before now means another device.
    bus.reset(ResetOptions{true});
    EXPECT_EQ(bus.generation(), 5u);
    EXPECT_EQ(bus.findNode(a->guid())->nodeId, 0xFFC1);
    EXPECT_EQ(bus.findNode(c->guid())->nodeId, 0xFFC0);
    EXPECT_EQ(bus.findNode(c->guid())->generation, 5u);
}

TEST_F(BusTest, RefusesDuplicateGuidsAndDevicesOnAnotherBus) {
    auto a = makeDevice(1);
    bus.addDevice(a);
    EXPECT_THROW(bus.addDevice(makeDevice(1)), FwBusError);
    FwBus other{FwBusConfig{kHostGuid + 1}};
    EXPECT_THROW(other.addDevice(a), FwBusError);
    // The one addition that worked counts; the refused ones cause no reset on either bus.
    EXPECT_EQ(bus.generation(), 1u);
    EXPECT_TRUE(other.nodes().empty());
}

// Turns each callback into a line of text, so that the kind of event and its order are compared in
// one go. Callbacks write from the bus's thread while the test reads from its own, hence the
// mutex.
class Recorder : public FwBusObserver {
public:
    explicit Recorder(FwBus& bus) : bus_(bus) {}
    void deviceAdded(const NodeInfo& n) override {
        record("added " + std::to_string(n.unit.guid & 0xFF) + " node " + std::to_string(n.nodeId & 0x3F));
    }
    void deviceRemoved(const UnitInfo& u) override { record("removed " + std::to_string(u.guid & 0xFF)); }
    // The list of nodes leaves out the host: with one device on the bus the text says nodes 1.
    void busReset(const BusResetInfo& r) override {
        record("reset " + std::to_string(r.generation) + " nodes " + std::to_string(r.nodes.size()));
    }
    // Moves the events out and leaves the list empty, so each call returns what came since the one
    // before.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(events_);
    }
    // Stays false once a callback has come on another thread. The test reads it after settle(),
    // when no callback is under way.
    bool allOnEventThread = true;

private:
    void record(std::string e) {
        std::lock_guard<std::mutex> lock(mutex_);
        allOnEventThread = allOnEventThread && bus_.onEventThread();
        events_.push_back(std::move(e));
    }
    FwBus& bus_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST_F(BusTest, ObserversHearRemovalsThenResetThenAdditionsOnTheEventThread) {
    Recorder early(bus);
    bus.addObserver(&early);
    auto a = makeDevice(1), b = makeDevice(2);
    bus.addDevice(a);
    bus.addDevice(b);
    bus.removeDevice(a->guid());
    bus.reset();
    // Callbacks are delivered on another thread; without this wait take() could run ahead of them.
    bus.settle();
    EXPECT_EQ(early.take(), (std::vector<std::string>{
                                "reset 1 nodes 1", "added 1 node 0",
                                "reset 2 nodes 2", "added 2 node 1",
                                "removed 1", "reset 3 nodes 1",
                                "reset 4 nodes 1"}));
    EXPECT_TRUE(early.allOnEventThread);

    // A late observer hears what is present, not what came before it.
    Recorder late(bus);
    // The late observer is told of the device with serial 2 at its present node 0, not at the 1 it
    // had when it joined, and of no reset.
    bus.addObserver(&late);
    bus.settle();
    EXPECT_EQ(late.take(), std::vector<std::string>{"added 2 node 0"});

    bus.removeObserver(&early);
    bus.reset();
    bus.settle();
    EXPECT_TRUE(early.take().empty());
    EXPECT_EQ(late.take(), std::vector<std::string>{"reset 5 nodes 1"});
    // The bus was given a bare pointer to a local that is destroyed before the fixture's bus, so
    // the observer has to be taken off first.
    bus.removeObserver(&late);
}

TEST_F(BusTest, TransactionsToNodesThatAreNotThere) {
    auto a = makeDevice(1), b = makeDevice(2);
    bus.addDevice(a);
    bus.addDevice(b);
    // In this generation a is node 0, b is node 1 and the host is node 2. After the removal b is 0
    // and the host 1, so 0xFFC1 means b with the old generation and the host with the current one.
    const uint32_t old = bus.generation();
    bus.removeDevice(a->guid());  // b moves from node 1 to node 0
    uint8_t q[4];
    struct Case {
        const char* name;
        FwTarget target;
        bool failOnReset;
        FwStatus expected;
    } cases[] = {
        {"absent node", {0xFFC5, kCurrentGeneration}, false, FwStatus::NoNode},
        {"another bus", {0x0001, kCurrentGeneration}, false, FwStatus::NoNode},
        {"the host itself", {0xFFC1, kCurrentGeneration}, false, FwStatus::AddressError},
        {"stale, fail on reset", {0xFFC1, old}, true, FwStatus::BusReset},
        {"stale, follows the device", {0xFFC1, old}, false, FwStatus::Complete},
        {"unknown generation", {0xFFC0, old + 100}, false, FwStatus::BusReset},
    };
    for (const Case& c : cases) {
        FwOptions options{kDefaultTimeoutNs, c.failOnReset};
        EXPECT_EQ(bus.read(c.target, reg(0), q, 4, options), c.expected) << c.name;
    }
    // Of all the cases one reached a device: the stale target that was followed to b at its new
    // number. The others ended on the bus.
    EXPECT_EQ(b->counters().reads, 1u);
    EXPECT_EQ(a->counters().reads, 0u);
    // A null buffer and a length of zero are refused even though the node exists.
    EXPECT_EQ(bus.read({0xFFC0}, reg(0), nullptr, 4), FwStatus::InvalidArgument);
    EXPECT_EQ(bus.read({0xFFC0}, reg(0), q, 0), FwStatus::InvalidArgument);
}

// A request that is in flight (travelling to a slow device) or swallowed by
// the device when the topology changes.
TEST_F(BusTest, InFlightTransactionsMeetResetsAndRemovals) {
    enum class Fault { Delayed, Swallowed };
    enum class Change { Reset, Remove };
    struct Case {
        const char* name;
        Fault fault;
        Change change;
        bool failOnReset;
        FwStatus expected;
        uint64_t reads;  // requests that reached the device
    } cases[] = {
        {"delayed, retried", Fault::Delayed, Change::Reset, false, FwStatus::Complete, 1},
        {"delayed, fails on reset", Fault::Delayed, Change::Reset, true, FwStatus::BusReset, 0},
        {"swallowed, sent again", Fault::Swallowed, Change::Reset, false, FwStatus::Complete, 2},
        {"swallowed, fails on reset", Fault::Swallowed, Change::Reset, true, FwStatus::BusReset, 1},
        {"device removed", Fault::Delayed, Change::Remove, false, FwStatus::NoNode, 0},
    };
    uint32_t serial = 1;
    for (const Case& c : cases) {
        VeskFaults faults;
        if (c.fault == Fault::Delayed) faults.requestDelayNs = 10 * kMs;
        // The last number lets the fault strike once: the first read is swallowed, and the one
        // sent again after the reset is answered.
        if (c.fault == Fault::Swallowed) faults.failures.push_back({FaultOp::Read, 0, 4, FwResponse::NoResponse, 1});
        auto device = makeDevice(serial++, faults);
        bus.addDevice(device);
        // The generation is given explicitly, so the reset below makes this target stale while the
        // request is under way.
        FwTarget target{bus.findNode(device->guid())->nodeId, bus.generation()};

        // The read blocks until it has a result, so it runs on its own thread and leaves this one
        // free to change the bus and advance the clock.
        auto result = std::async(std::launch::async, [&] {
            uint8_t q[4];
            // Without a time-out the read can end just by an answer, the reset or the removal,
            // never by the time the loop below lets pass.
            return bus.read(target, reg(0), q, 4, FwOptions{kNoTimeout, c.failOnReset});
        });
        // The change has to meet a request already under way. Made earlier, it would test a target
        // that was stale from the start.
        waitForPending(bus, 1);
        if (c.change == Change::Reset) bus.reset(ResetOptions{true});
        if (c.change == Change::Remove) bus.removeDevice(device->guid());
        // A retried request travels again from the reset on.
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            // The wait above is in real time, while this step moves the simulated clock that a
            // delayed request depends on. Small steps let a request sent anew finish its 10 ms,
            // whenever it set out.
            SimClock::advance(kMs);
        }
        EXPECT_EQ(result.get(), c.expected) << c.name;
        // A delayed request caught by the reset had not arrived yet, so its retry is the first
        // read the device sees. A swallowed one had arrived, so its retry is the second.
        EXPECT_EQ(device->counters().reads, c.reads) << c.name;
        // In the removal case the device is already gone, and the call just returns false.
        bus.removeDevice(device->guid());
    }
}

TEST_F(BusTest, TransactionsTimeOutOnTheSimClock) {
    VeskFaults silent, slow;
    silent.failures.push_back({FaultOp::Any, 0, 4, FwResponse::NoResponse, 0});
    // Twice the time-out used below, so the request is still travelling when the time is up.
    slow.requestDelayNs = 2000 * kMs;
    struct Case {
        const char* name;
        VeskFaults faults;
    } cases[] = {
        {"device never answers", silent},
        {"request slower than the time-out", slow},
    };
    uint32_t serial = 1;
    for (const Case& c : cases) {
        auto device = makeDevice(serial++, c.faults);
        bus.addDevice(device);
        uint16_t node = bus.findNode(device->guid())->nodeId;
        auto result = std::async(std::launch::async, [&] {
            uint8_t q[4];
            return bus.read({node}, reg(0), q, 4, FwOptions{1000 * kMs, false});
        });
        // The time-out has to be running before the clock moves; a read issued after the first
        // step would get a later deadline.
        waitForPending(bus, 1);
        SimClock::advance(999 * kMs);
        // At 999 ms the transaction must still be open; the one millisecond that follows brings it
        // exactly to its limit of 1000.
        EXPECT_EQ(bus.pendingTransactions(), 1u) << c.name;
        SimClock::advance(kMs);
        EXPECT_EQ(result.get(), FwStatus::Timeout) << c.name;
        bus.removeDevice(device->guid());
    }
}

TEST_F(BusTest, AddressSpacesAreDistinctAndReusable) {
    auto a = bus.allocateAddressSpace(4, nullptr, nullptr);
    auto b = bus.allocateAddressSpace(100, nullptr, nullptr);
    auto c = bus.allocateAddressSpace(4, nullptr, nullptr);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->address.high, 0x0001);
    // Lengths are rounded up to a multiple of 8: 4 bytes take 8 addresses, and 100 take 104.
    EXPECT_EQ(b->address.low, a->address.low + 8);
    EXPECT_EQ(c->address.low, b->address.low + 104);
    EXPECT_FALSE(bus.allocateAddressSpace(0, nullptr, nullptr));
    bus.releaseAddressSpace(b->id);
    auto d = bus.allocateAddressSpace(16, nullptr, nullptr);
    // The 16 bytes fit into the gap left by b, which is used before the room after c. The id is
    // new all the same, so an id kept from the old space does not name this one.
    EXPECT_EQ(d->address, b->address);
    EXPECT_NE(d->id, b->id);
}

// Device writes reach the host's handlers on the handler thread, and the
// handler's response code is what the device sees.
TEST_F(BusTest, DeviceWritesReachHandlersOnTheHandlerThread) {
    auto device = makeDevice(1);
    bus.addDevice(device);
    struct Case {
        const char* name;
        FwResponse answer;
        bool released;
        int handled;
        uint64_t delivered, failed;
    } cases[] = {
        {"complete", FwResponse::Complete, false, 1, 1, 0},
        {"handler refuses", FwResponse::DataError, false, 1, 0, 1},
        {"space released", FwResponse::Complete, true, 0, 0, 1},
    };
    for (const Case& c : cases) {
        // The same device serves all cases and its counters run on, so each case is judged by the
        // difference.
        VeskCounters before = device->counters();
        uint64_t owner;
        // Filled by copy before the sink goes, since the checks come after the inner block has
        // destroyed it.
        std::vector<Sink::Write> writes;
        {
            Sink sink(bus, 4, c.answer);
            owner = sink.ownerValue();
            // From now on the device sends its notifications to the sink's address. The device
            // keeps that address when the sink is destroyed, which is what the released case
            // relies on.
            device->setForeignOwner(owner, false);
            if (!c.released) {
                device->notify(0x12345678);
                bus.settle();
                writes = sink.writes();
            }
        }
        if (c.released) {
            // The sink went with the block above, so the write finds no handler: nothing is
            // handled and the notification counts as failed.
            device->notify(0x12345678);
            bus.settle();
        }
        VeskCounters after = device->counters();
        ASSERT_EQ(int(writes.size()), c.handled) << c.name;
        for (const Sink::Write& w : writes) {
            EXPECT_TRUE(w.onHandlerThread) << c.name;
            EXPECT_NE(w.thread, std::this_thread::get_id()) << c.name;
            EXPECT_EQ(w.source, bus.findNode(device->guid())->nodeId) << c.name;
            // The low 48 bits of the owner value are the address the device writes to.
            EXPECT_EQ(w.address.value(), owner & 0xFFFFFFFFFFFFull) << c.name;
            // The notification travels with its highest byte first.
            EXPECT_EQ(w.bytes, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78})) << c.name;
        }
        // A handler that refuses has still been called, so that case has one write handled but
        // none delivered.
        EXPECT_EQ(after.notificationsDelivered - before.notificationsDelivered, c.delivered) << c.name;
        EXPECT_EQ(after.notificationsFailed - before.notificationsFailed, c.failed) << c.name;
    }
}

// A device that reads the host and keeps timers: exercises the port alone.
class ProbeDevice : public FwDevice {
public:
    UnitInfo unitInfo() const override {
        UnitInfo unit;
        unit.guid = 0x77;
        return unit;
    }
    // The probe answers requests from the host with an error; the test drives it through its port
    // instead.
    FwResponse read(uint16_t, FwAddress, uint8_t*, uint32_t) override { return FwResponse::TypeError; }
    FwResponse write(uint16_t, FwAddress, const uint8_t*, uint32_t) override { return FwResponse::TypeError; }
    FwResponse compareSwap(uint16_t, FwAddress, const uint8_t*, const uint8_t*, uint8_t*, uint32_t) override {
        return FwResponse::TypeError;
    }
    void busReset(uint32_t) override {}
    void attached(std::shared_ptr<BusPort> p) override { port = std::move(p); }
    // The port is kept on purpose after the device has left, so that the test can still ask it
    // whether it is attached.
    void detached() override {}
    std::shared_ptr<BusPort> port;
};

TEST_F(BusTest, DeviceReadsOfTheHostAndTimersEndWithTheAttachment) {
    auto probe = std::make_shared<ProbeDevice>();
    bus.addDevice(probe);
    auto space = bus.allocateAddressSpace(
        8,
        [](uint16_t, FwAddress, uint8_t* data, uint32_t length) {
            // The bytes depend on the position within the request and not on the address, so a
            // read at offset 4 also begins with 0xA0.
            for (uint32_t i = 0; i < length; ++i) data[i] = uint8_t(0xA0 + i);
            return FwResponse::Complete;
        },
        nullptr);
    std::promise<std::pair<FwStatus, std::vector<uint8_t>>> got;
    // The answer comes through the callback, so the promise carries it back to this thread.
    // Waiting for it also keeps the captured promise alive until the callback has run.
    probe->port->read(bus.localNodeId(), space->address.plus(4), 4,
                      [&](FwStatus s, const std::vector<uint8_t>& bytes) { got.set_value({s, bytes}); });
    auto result = got.get_future().get();
    EXPECT_EQ(result.first, FwStatus::Complete);
    EXPECT_EQ(result.second, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3}));

    // Atomic because the timer callbacks need not run on the thread that reads the count.
    std::atomic<int> fired{0};
    uint64_t due = SimClock::now() + kMs;
    probe->port->schedule(due, [&] { ++fired; });
    // Two timers a millisecond apart: the first step of the clock reaches one of them, and the
    // other is still waiting when the device is removed.
    probe->port->schedule(due + kMs, [&] { ++fired; });
    SimClock::advance(kMs);
    bus.settle();
    EXPECT_EQ(fired, 1);
    bus.removeDevice(0x77);
    SimClock::advance(kMs);
    bus.settle();
    // The second timer's time has come, but it was dropped with the attachment, so the count stays
    // at 1.
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(probe->port->attached());
}

}  // namespace
}  // namespace platform::sim::test
