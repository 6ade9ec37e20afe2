#include "ytar_vesk_pal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ytar::vesk::base;
using ytar::vesk::reference;

namespace {

using Ledger = std::vector<std::string>;

// A counted object that holds references of its own, as a system holds its
// buses or a device its bus. It writes its name to the ledger as it dies.
class node : public base {
public:
    node(Ledger& ledger, std::string name) : m_ledger(ledger), m_name(std::move(name)) {}
    virtual ~node() {
        m_ledger.push_back(m_name);
        // First to last, so that the order of deaths is fixed.
        while (!m_links.empty()) m_links.pop_front();
    }

    // A new reference to target, owned by this node.
    reference<node>& link(node* target) {
        m_links.emplace_back(this);
        m_links.back() = target;
        return m_links.back();
    }
    void unlinkAll() { m_links.clear(); }
    const reference<node>& front() const { return m_links.front(); }

private:
    Ledger& m_ledger;
    std::string m_name;
    std::deque<reference<node>> m_links;
};

class leaf : public node {
public:
    using node::node;
};

class ReferenceTest : public ::testing::Test {
protected:
    node* make(const std::string& name) { return new node(dead, name); }

    Ledger dead;
};

}  // namespace

TEST_F(ReferenceTest, TwoRootsKeepTheObjectUntilBothGo) {
    reference<node> first;
    first = make("A");
    reference<node> second;
    second = first.get();

    first = nullptr;
    EXPECT_THAT(dead, IsEmpty());
    second = nullptr;
    EXPECT_THAT(dead, ElementsAre("A"));
}

// A root to a bus whose device refers back to it: the root's release deletes
// the bus, the bus's destructor deletes the device, and the device's release of
// its bus is ignored.
TEST_F(ReferenceTest, CycleDiesWithItsLastRootEachObjectOnce) {
    reference<node> root;
    node* bus = make("B");
    root = bus;
    node* device = make("D");
    bus->link(device);
    device->link(bus);

    root = nullptr;
    EXPECT_THAT(dead, ElementsAre("B", "D"));
}

TEST_F(ReferenceTest, SecondRootIntoTheCycleKeepsItAlive) {
    reference<node> root;
    node* bus = make("B");
    root = bus;
    node* device = make("D");
    bus->link(device);
    device->link(bus);
    reference<node> listener;
    listener = device;

    root = nullptr;
    EXPECT_THAT(dead, IsEmpty());
    listener = nullptr;
    EXPECT_THAT(dead, ElementsAre("D", "B"));
}

TEST_F(ReferenceTest, SystemBusesAndDevicesDieTogether) {
    reference<node> root;
    node* system = make("S");
    root = system;
    for (const char* n : {"1", "2"}) {
        node* bus = make(std::string("B") + n);
        system->link(bus);
        bus->link(system);
        node* device = make(std::string("D") + n);
        bus->link(device);
        device->link(bus);
    }

    root = nullptr;
    EXPECT_THAT(dead, UnorderedElementsAre("S", "B1", "B2", "D1", "D2"));
}

TEST_F(ReferenceTest, SelfReferenceKeepsNothingAlive) {
    reference<node> root;
    node* self = make("A");
    root = self;
    self->link(self);

    root = nullptr;
    EXPECT_THAT(dead, ElementsAre("A"));
}

// An object that a live root reaches through a dying one: the walk must not
// follow the dying object's entries, which name an owner already deleted.
TEST_F(ReferenceTest, WalkStopsAtAnObjectBeingDeleted) {
    reference<node> root;
    node* y = make("Y");
    root = y;
    node* x = make("X");
    node* z = make("Z");
    node* w = make("W");
    y->link(x);  // X dies first and leaves its entry in dying Y
    x->link(y);
    y->link(z);
    y->link(w);
    w->link(z);
    reference<node> listener;
    listener = z;

    root = nullptr;
    EXPECT_THAT(dead, ElementsAre("Y", "X", "W"));
    listener = nullptr;
    EXPECT_THAT(dead, ElementsAre("Y", "X", "W", "Z"));
}

// r = r, r = r.get(), and r = another reference to the same target keep the
// target with the same entries: one release of the only root still deletes it.
TEST_F(ReferenceTest, AssigningTheHeldTargetKeepsIt) {
    struct Case {
        const char* name;
        void (*assign)(reference<node>& r);
    };
    const Case cases[] = {
        {"self", [](reference<node>& r) { r = r; }},
        {"own pointer", [](reference<node>& r) { r = r.get(); }},
        {"other reference", [](reference<node>& r) {
             reference<node> other;
             other = r.get();
             r = other;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dead.clear();
        reference<node> r;
        r = make("A");
        c.assign(r);
        EXPECT_THAT(dead, IsEmpty());
        ASSERT_NE(r.get(), nullptr);
        r = nullptr;
        EXPECT_THAT(dead, ElementsAre("A"));
    }

    reference<node> empty;
    empty = empty;
    empty = nullptr;
    EXPECT_EQ(empty.get(), nullptr);
}

// The new target is held before the old one goes.
TEST_F(ReferenceTest, AssigningAnObjectThatOnlyTheOldTargetReaches) {
    reference<node> r;
    node* a = make("A");
    r = a;
    node* b = make("B");
    a->link(b);

    r = b;
    EXPECT_THAT(dead, ElementsAre("A"));
    r = nullptr;
    EXPECT_THAT(dead, ElementsAre("A", "B"));
}

TEST_F(ReferenceTest, CopiesKeepTheOwnerAndAssignmentKeepsIt) {
    reference<node> root;
    node* system = make("S");
    root = system;
    system->link(make("B"));

    reference<node> element(system->front());
    EXPECT_EQ(element.owner(), system);
    EXPECT_EQ(element.get(), system->front().get());

    reference<node> other;
    other = make("C");
    element = other;
    EXPECT_EQ(element.owner(), system);
    EXPECT_EQ(element.get(), other.get());

    reference<leaf> derived;
    derived = new leaf(dead, "L");
    reference<node> converted(derived);
    EXPECT_EQ(converted.owner(), nullptr);
    EXPECT_EQ(converted.get(), derived.get());
}

// The copy counts as the system's own reference: once the list lets go, the
// bus lives exactly as long as the copy.
TEST_F(ReferenceTest, ListCopyHoldsTheBusOnBehalfOfTheSystem) {
    reference<node> root;
    node* system = make("S");
    root = system;
    system->link(make("B"));
    {
        reference<node> element(system->front());
        system->unlinkAll();
        EXPECT_THAT(dead, IsEmpty());
    }
    EXPECT_THAT(dead, ElementsAre("B"));
}

TEST_F(ReferenceTest, RootCopyIsARoot) {
    auto original = std::make_unique<reference<node>>();
    *original = make("A");
    reference<node> copy(*original);
    EXPECT_EQ(copy.owner(), nullptr);

    original.reset();
    EXPECT_THAT(dead, IsEmpty());
}

TEST_F(ReferenceTest, ConcurrentCopiesKeepTheOwnerListIntact) {
    reference<node> root;
    root = make("A");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&root] {
            for (int i = 0; i < 2000; ++i) {
                reference<node> copy(root);
                reference<node> assigned;
                assigned = copy.get();
            }
        });
    }
    for (std::thread& t : threads) t.join();

    EXPECT_THAT(dead, IsEmpty());
    root = nullptr;
    EXPECT_THAT(dead, ElementsAre("A"));
}
