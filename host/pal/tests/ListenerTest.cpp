// Bus listeners and the bus's fan-out of its reports, on a bus that is not
// connected to any driver: attach and detach, listeners that come and go
// during a fan-out, listeners that throw, and listeners destroyed while
// still listed.
#include "ytar_vesk_pal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace ytar::vesk;

namespace {

using Ledger = std::vector<std::string>;

// A bus that notes its own end.
class probe_bus : public event_bus {
public:
    explicit probe_bus(Ledger& ledger) : m_ledger(ledger) {}
    ~probe_bus() override { m_ledger.push_back("bus gone"); }

private:
    Ledger& m_ledger;
};

// Writes its name and every call to the ledger; may run an action in its
// clock report.
class recorder : public bus_listener {
public:
    recorder(Ledger& ledger, std::string name) : m_ledger(ledger), m_name(std::move(name)) {}
    ~recorder() override = default;

    void mount(reference<event_bus> bus) override {
        m_ledger.push_back(m_name + " mount");
        bus_listener::mount(bus);
    }
    void unmount() override {
        m_ledger.push_back(m_name + " unmount");
        bus_listener::unmount();
    }
    void update_clock() override {
        m_ledger.push_back(m_name + " clock");
        if (onClock) onClock();
    }
    bool mounted() const { return m_event_bus.get() != nullptr; }

    std::function<void()> onClock;

private:
    Ledger& m_ledger;
    std::string m_name;
};

class ListenerTest : public ::testing::Test {
protected:
    ListenerTest() { root = bus = new probe_bus(ledger); }

    Ledger ledger;
    event_bus* bus;
    reference<event_bus> root;
};

TEST_F(ListenerTest, AttachMountsAtOnceAndDetachTakesOneEntryOut) {
    recorder a(ledger, "a");
    bus->attach(&a);
    bus->attach(&a);
    EXPECT_TRUE(a.mounted());
    bus->update_clock();
    bus->detach(&a);
    bus->update_clock();
    bus->detach(&a);
    bus->update_clock();
    bus->detach(&a);  // not listed: still unmounts, changes nothing
    EXPECT_THAT(ledger, ElementsAre("a mount", "a mount", "a clock", "a clock", "a unmount", "a clock",
                                    "a unmount", "a unmount"));

    // Unmounted with its bus, the listener stays listed and mounts again with it.
    bus->attach(&a);
    ledger.clear();
    bus->unmount();
    EXPECT_FALSE(a.mounted());
    bus->mount();
    EXPECT_TRUE(a.mounted());
    bus->update_clock();
    EXPECT_THAT(ledger, ElementsAre("a unmount", "a mount", "a clock"));
    bus->detach(&a);
}

// The listener's reference is a root: the bus the library dropped lives on
// until the listener lets go.
TEST_F(ListenerTest, AMountedListenerKeepsItsBusUntilItIsDetached) {
    recorder a(ledger, "a");
    bus->attach(&a);
    root = nullptr;
    EXPECT_THAT(ledger, ElementsAre("a mount"));
    bus->detach(&a);
    EXPECT_THAT(ledger, ElementsAre("a mount", "a unmount", "bus gone"));
}

// Destroyed while listed (twice, or unmounted): no entry is left behind for
// the next fan-out to call.
TEST_F(ListenerTest, ADestroyedListenerLeavesEveryListItStoodIn) {
    auto twice = std::make_unique<recorder>(ledger, "twice");
    auto unmounted = std::make_unique<recorder>(ledger, "unmounted");
    recorder stays(ledger, "stays");
    bus->attach(twice.get());
    bus->attach(twice.get());
    bus->attach(unmounted.get());
    bus->attach(&stays);
    bus->unmount();
    bus->mount();
    unmounted->unmount();
    twice.reset();
    unmounted.reset();
    ledger.clear();
    bus->update_clock();
    EXPECT_THAT(ledger, ElementsAre("stays clock"));
    bus->detach(&stays);

    // A listener that outlives its bus finds nothing to leave.
    recorder survivor(ledger, "survivor");
    bus->attach(&survivor);
    bus->unmount();
    root = nullptr;
    EXPECT_EQ(ledger.back(), "bus gone");
}

// Listeners a, b and c; during a's or b's clock report one of them is
// detached. Every listener still listed is called once, in its place.
TEST_F(ListenerTest, ADetachDuringAFanOutSkipsAndRepeatsNoListener) {
    struct Case {
        const char* during;
        const char* detached;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"a", "a", {"a clock", "b clock", "c clock"}},
        {"b", "a", {"a clock", "b clock", "c clock"}},
        {"a", "c", {"a clock", "b clock"}},
        {"b", "b", {"a clock", "b clock", "c clock"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.during) + " detaches " + c.detached);
        Ledger calls;
        recorder a(calls, "a"), b(calls, "b"), x(calls, "c");
        recorder* byName[] = {&a, &b, &x};
        auto named = [&](const char* n) { return byName[n[0] == 'a' ? 0 : n[0] == 'b' ? 1 : 2]; };
        for (recorder* r : byName) bus->attach(r);
        recorder* detached = named(c.detached);
        named(c.during)->onClock = [&] { bus->detach(detached); };
        calls.clear();
        bus->update_clock();
        Ledger clocks;
        for (const auto& line : calls)
            if (line.find("clock") != std::string::npos) clocks.push_back(line);
        EXPECT_EQ(clocks, c.calls);
        for (recorder* r : byName)
            if (r != detached) bus->detach(r);
    }
}

TEST_F(ListenerTest, AListenerThatThrowsKeepsNoLaterOneFromItsReport) {
    recorder a(ledger, "a"), b(ledger, "b");
    bus->attach(&a);
    bus->attach(&b);
    a.onClock = [] { YTAR_THROW(xptn_device_timeout); };
    ledger.clear();
    EXPECT_THROW(bus->update_clock(), xptn_device_timeout);
    EXPECT_THAT(ledger, ElementsAre("a clock", "b clock"));

    // A failure of another kind reaches the caller as the library's own.
    a.onClock = [] { throw std::runtime_error("listener bug"); };
    try {
        bus->update_clock();
        ADD_FAILURE() << "no exception";
    } catch (const xptn_internal& e) {
        EXPECT_EQ(e.m_message, "Internal I/O platform abstraction layer error");
    }
    a.onClock = nullptr;
    bus->detach(&a);
    bus->detach(&b);
}

TEST_F(ListenerTest, AListenerAttachedDuringAFanOutIsReachedByIt) {
    recorder a(ledger, "a"), late(ledger, "late");
    bus->attach(&a);
    bool attached = false;
    a.onClock = [&] {
        if (!std::exchange(attached, true)) bus->attach(&late);
    };
    ledger.clear();
    bus->update_clock();
    EXPECT_THAT(ledger, ElementsAre("a clock", "late mount", "late clock"));
    bus->detach(&a);
    bus->detach(&late);
    EXPECT_THAT(std::vector<std::string>(ledger.end() - 2, ledger.end()), ElementsAre("a unmount", "late unmount"));
}

}  // namespace
