// Matching personalities against providers, lookups, termination, messages
// and exclusive open.
#include <IOKit/IOLib.h>
#include <IOKit/IOService.h>
#include <platform/kernel/KernelLog.h>
#include <platform/kernel/PropertyList.h>

#include "KernelTestSupport.h"
#include "SimClock.h"

#include <atomic>
#include <future>

namespace {
// Shared by the driver classes and the tests. Drivers append an event followed by their tag, such
// as "start low", and the fixture empties it before each test. Several tests compare the whole
// sequence, so adding, dropping or reordering a note in a driver changes their expected lists.
ktest::Journal gJournal;
}

// A provider family: accepts personalities whose Unit_Spec_ID it has.
class TestBus : public IOService {
    OSDeclareDefaultStructors(TestBus)
public:
    // A differing Unit_Spec_ID rejects the personality. One that lacks the key still passes, which
    // the "child-only" personality below relies on. The score is left untouched, so ranking comes
    // from IOProbeScore alone.
    bool matchPropertyTable(OSDictionary* table, SInt32*) override {
        return compareProperty(table, "Unit_Spec_ID");
    }
};
OSDefineMetaClassAndStructors(TestBus, IOService)

class TestBusChild : public TestBus {
    OSDeclareDefaultStructors(TestBusChild)
};
OSDefineMetaClassAndStructors(TestBusChild, TestBus)

// A driver that journals its life cycle under its personality's "Tag" and
// behaves as its personality says: Refuse, FailStart, Register, WaitForName.
class TestNubDriver : public IOService {
    OSDeclareDefaultStructors(TestNubDriver)
public:
    // Yields "?" when Tag is absent or not a string, so journaling works for a driver without a
    // tag.
    std::string tag() const {
        const OSString* s = OSDynamicCast(OSString, getProperty("Tag"));
        return s ? s->getCStringNoCopy() : "?";
    }
    // Booleans are shared singletons, so comparing pointers is enough. A missing key, a false
    // value or another type all read as false.
    bool flag(const char* key) const { return getProperty(key) == kOSBooleanTrue; }
    void note(const std::string& what) { gJournal.add(what + " " + tag()); }

    IOService* probe(IOService* provider, SInt32* score) override {
        // Noted before the refusal, so a refusing driver still shows up in the journal as "probe
        // refuses".
        note("probe");
        return flag("Refuse") ? nullptr : IOService::probe(provider, score);
    }
    bool start(IOService* provider) override {
        note("start");
        // The base start runs first, so FailStart models a driver that fails after its superclass
        // has started. Returning false lets matching go on to the next candidate.
        if (!IOService::start(provider) || flag("FailStart")) return false;
        if (const OSString* name = OSDynamicCast(OSString, getProperty("WaitForName"))) {
            OSDictionary* matching = nameMatching(name->getCStringNoCopy());
            // Blocks this start call until the named service is published. The limit is 60 seconds
            // of SimClock time, after which start fails instead of hanging.
            IOService* found = waitForMatchingService(matching, 60 * platform::SimClock::kNsPerSecond);
            matching->release();
            if (!found) return false;
            note("found");
            // The wait hands back a reference, so it is dropped here along with the matching
            // dictionary above.
            found->release();
        }
        // Comes last, so that clients can match on this driver only once its own start work is
        // done.
        if (flag("Register")) registerService();
        return true;
    }
    void stop(IOService* provider) override {
        note("stop");
        IOService::stop(provider);
    }
    bool willTerminate(IOService* provider, IOOptionBits options) override {
        // Records the name of the provider going away as well as the tag, giving entries such as
        // "willTerminate from bus mid".
        note(std::string("willTerminate from ") + provider->getName());
        return IOService::willTerminate(provider, options);
    }
    // The three known types are journaled, but every message still goes to the base class, whose
    // result is returned. An unknown type therefore comes back as kIOReturnUnsupported.
    IOReturn message(UInt32 type, IOService* provider, void* argument) override {
        if (type == kIOMessageServiceIsTerminated) note("terminated-message");
        if (type == kIOMessageServiceIsResumed) note("resumed");
        if (type == kIOMessageServiceIsRequestingClose) note("requesting-close");
        return IOService::message(type, provider, argument);
    }

protected:
    void free() override {
        // Has to precede the base free, because tag() reads a property that the base class tears
        // down.
        note("free");
        IOService::free();
    }
};
OSDefineMetaClassAndStructors(TestNubDriver, IOService)

// Started from IOResources by the fixture plist.
class TestResourceService : public IOService {
    OSDeclareDefaultStructors(TestResourceService)
public:
    bool start(IOService* provider) override {
        // Noted before the base start, so the journal counts attempts to start and would reveal a
        // second one.
        gJournal.add("start resource");
        if (!IOService::start(provider)) return false;
        // Makes the service visible to lookups, which the tests that search for
        // TestResourceService depend on.
        registerService();
        return true;
    }
};
OSDefineMetaClassAndStructors(TestResourceService, IOService)

namespace {

using platform::SimClock;
using platform::kernel::Catalogue;
using platform::kernel::PropertyList;

// Adds personalities written as plist <dict> bodies.
void addPersonalities(std::initializer_list<std::string> dicts) {
    OSArray* all = OSArray::withCapacity(4);
    for (const std::string& body : dicts) {
        std::string error;
        OSObject* p = PropertyList::parseXML("<plist><dict>" + body + "</dict></plist>", &error);
        // A body that does not parse ends the helper here, before the catalogue is touched.
        ASSERT_NE(p, nullptr) << error;
        all->setObject(p);
        // The array holds its own reference, so the one from the parser is given up.
        p->release();
    }
    Catalogue::addPersonalities(all);
    all->release();
}

// The 5562 equals the default unitSpec of publishBus, so these personalities match a bus unless
// the test passes another number. The text in more goes into the same dict unchanged, which is how
// scores, categories and behaviour flags are added.
std::string nubPersonality(const std::string& tag, const std::string& more = "") {
    return "<key>IOClass</key><string>TestNubDriver</string>"
           "<key>IOProviderClass</key><string>TestBus</string>"
           "<key>Unit_Spec_ID</key><integer>5562</integer>"
           "<key>Tag</key><string>" + tag + "</string>" + more;
}

// Candidates with a higher score are probed and started first.
std::string score(int s) { return "<key>IOProbeScore</key><integer>" + std::to_string(s) + "</integer>"; }
// Drivers compete for a provider only within one category. Personalities without this key compete
// with each other.
std::string category(const char* c) { return std::string("<key>IOMatchCategory</key><string>") + c + "</string>"; }
const std::string kTrue = "<true/>";

// Returns a borrowed pointer that stays good while the bus is attached to the registry root. A
// test that uses the bus after terminating it must retain it first.
template <class T = TestBus>
T* publishBus(const char* name, unsigned long long unitSpec = 5562, IOOptionBits options = 0) {
    T* bus = new T;
    EXPECT_TRUE(bus->init());
    bus->setName(name);
    // Stored as 32 bits, while integers read from a plist have 64, so a match depends on the
    // numbers being compared by value and not by width.
    bus->setProperty("Unit_Spec_ID", unitSpec, 32);
    bus->attach(static_cast<IOService*>(IORegistryEntry::getRegistryRoot()));
    // Name, property and root link are set beforehand because matching and name lookups can see
    // the bus from here on. Drivers may start on other threads, so callers wait with quiet()
    // before looking at clients.
    bus->registerService(options);
    bus->release();  // the link to the root keeps it
    return bus;
}

// Lists tags in client iterator order and skips clients that are not TestNubDriver. Tests compare
// the result as an ordered list.
std::vector<std::string> clientTags(IOService* provider) {
    std::vector<std::string> tags;
    OSIterator* it = provider->getClientIterator();
    while (OSObject* o = it->getNextObject())
        if (auto* d = OSDynamicCast(TestNubDriver, o)) tags.push_back(d->tag());
    it->release();
    return tags;
}

class Matching : public ktest::BootedKernel {
protected:
    void SetUp() override {
        // Cleared before booting, so whatever is journaled during boot belongs to the coming test.
        gJournal.clear();
        BootedKernel::SetUp();
    }
    // Waits for outstanding matching and termination to settle. Checks that something did not
    // happen mean little without it.
    void quiet() { ASSERT_EQ(IOService::waitQuiet(), kIOReturnSuccess); }
};

TEST_F(Matching, ProviderClassMatchesTheClassAndItsSubclasses) {
    // The second personality names the subclass as its provider and has its own category, so on
    // the derived bus it joins "base" instead of competing with it.
    addPersonalities({nubPersonality("base"),
                      "<key>IOClass</key><string>TestNubDriver</string>"
                      "<key>IOProviderClass</key><string>TestBusChild</string>"
                      "<key>IOMatchCategory</key><string>child</string>"
                      "<key>Tag</key><string>child-only</string>"});
    TestBus* plain = publishBus("plain");
    TestBusChild* derived = publishBus<TestBusChild>("derived");
    quiet();
    EXPECT_EQ(clientTags(plain), std::vector<std::string>{"base"});
    EXPECT_EQ(clientTags(derived), (std::vector<std::string>{"base", "child-only"}));
}

TEST_F(Matching, FamilyKeysDecideAndDriverDataDoesNot) {
    // The personality asks for 5562, so the bus with 5562 gets a driver and the bus with 1 gets
    // none.
    const struct { const char* name; unsigned long long unitSpec; bool matches; } cases[] = {
        {"same", 5562, true}, {"other", 1, false},
    };
    // ProductInfo is a key the buses do not have. It must not stop the match, since the family
    // compares only Unit_Spec_ID.
    addPersonalities({nubPersonality("nub", "<key>ProductInfo</key><dict><key>Short Name</key>"
                                            "<string>X</string></dict>")});
    for (const auto& c : cases) publishBus(c.name, c.unitSpec);
    quiet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OSDictionary* m = IOService::nameMatching(c.name);
        // Returns a reference, released at the end of each round.
        IOService* bus = IOService::copyMatchingService(m);
        m->release();
        ASSERT_NE(bus, nullptr);
        EXPECT_EQ(clientTags(bus).size(), c.matches ? 1u : 0u);
        bus->release();
    }
}

TEST_F(Matching, InstancePropertiesAreACopyOfThePersonality) {
    addPersonalities({nubPersonality("nub", "<key>ProductInfo</key><dict><key>Short Name</key>"
                                            "<string>X</string></dict>")});
    TestBus* bus = publishBus("bus");
    quiet();
    IOService* driver = bus->getClient();
    ASSERT_NE(driver, nullptr);
    // Even the keys used for matching, such as IOClass, appear among the driver's properties.
    EXPECT_TRUE(OSDynamicCast(OSString, driver->getProperty("IOClass"))->isEqualTo("TestNubDriver"));
    OSDictionary* info = OSDynamicCast(OSDictionary, driver->getProperty("ProductInfo"));
    ASSERT_NE(info, nullptr);
    // A copy: changing it leaves the catalogue's personality alone.
    info->setObject("Short Name", kOSBooleanTrue);
    OSArray* catalogue = Catalogue::copyPersonalities();
    OSDictionary* original = OSDynamicCast(OSDictionary,
        OSDynamicCast(OSDictionary, catalogue->getObject(0))->getObject("ProductInfo"));
    // The change was made in a nested dictionary, so the copy has to be deep. A shallow copy would
    // share ProductInfo and show the new value here.
    EXPECT_NE(original->getObject("Short Name"), kOSBooleanTrue);
    catalogue->release();
}

TEST_F(Matching, ProbeInScoreOrderThenStartUntilOneSucceeds) {
    // The scores give the order refuses (30), fails (20), low (10), tie-later (10). Equal scores
    // keep the order in which they were added.
    addPersonalities({nubPersonality("low", score(10)),
                      nubPersonality("refuses", score(30) + "<key>Refuse</key>" + kTrue),
                      nubPersonality("fails", score(20) + "<key>FailStart</key>" + kTrue),
                      nubPersonality("tie-later", score(10))});
    TestBus* bus = publishBus("bus");
    quiet();
    // All candidates are probed before any is started. A refusal is freed at once, a failed start
    // frees that driver and moves on, and after "low" succeeds "tie-later" is freed without being
    // started.
    EXPECT_EQ(gJournal.entries(), (std::vector<std::string>{
        "probe refuses", "free refuses",
        "probe fails", "probe low", "probe tie-later",
        "start fails", "free fails",
        "start low",
        "free tie-later"}));
    EXPECT_EQ(clientTags(bus), std::vector<std::string>{"low"});
}

TEST_F(Matching, EachCategoryGetsItsOwnDriver) {
    addPersonalities({nubPersonality("a1", category("A") + score(1)),
                      nubPersonality("a2", category("A") + score(2)),
                      nubPersonality("b", category("B"))});
    TestBus* bus = publishBus("bus");
    quiet();
    // In category A the score 2 beats 1, so a2 wins, while b has category B to itself.
    EXPECT_EQ(clientTags(bus), (std::vector<std::string>{"a2", "b"}));
    // Rematching (a driver loaded later) leaves taken categories alone.
    addPersonalities({nubPersonality("a3", category("A") + score(9))});
    // Although a3 scores 9 against the 2 of a2, category A is already taken on this bus, so
    // nothing is replaced.
    quiet();
    EXPECT_EQ(clientTags(bus), (std::vector<std::string>{"a2", "b"}));
}

TEST_F(Matching, ResourceServiceStartsOnceFromItsPersonality) {
    std::string error;
    ASSERT_TRUE(Catalogue::addDriver(ktest::dataPath("TestDriver.plist"), &error)) << error;
    quiet();
    // Adding the same plist again, and then publishing an unrelated resource, gives matching two
    // more chances to start the service a second time.
    ASSERT_TRUE(Catalogue::addDriver(ktest::dataPath("TestDriver.plist"), &error)) << error;
    IOService::publishResource("SomethingElse");
    quiet();
    // The exact comparison also shows that the Nub personality in the same plist started nothing,
    // as no bus was published.
    EXPECT_EQ(gJournal.entries(), std::vector<std::string>{"start resource"});

    OSDictionary* m = IOService::serviceMatching("TestResourceService");
    IOService* service = IOService::copyMatchingService(m);
    m->release();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->getProvider(), IOService::getResourceService());
    EXPECT_TRUE(OSDynamicCast(OSString, service->getProperty("VendorVersion"))->isEqualTo("test 1.0"));
    service->release();
}

TEST_F(Matching, ResourceMatchWaitsForThePublishedResource) {
    addPersonalities({"<key>IOClass</key><string>TestNubDriver</string>"
                      "<key>IOProviderClass</key><string>IOResources</string>"
                      "<key>IOResourceMatch</key><string>Later</string>"
                      "<key>IOMatchCategory</key><string>later</string>"
                      "<key>Tag</key><string>later</string>"});
    quiet();
    // Checked only after things are quiet, so the absence means that matching held the driver back
    // and not that it had yet to run.
    EXPECT_FALSE(gJournal.has("start later"));
    IOService::publishResource("Later");
    quiet();
    EXPECT_TRUE(gJournal.has("start later"));
}

TEST_F(Matching, BlockedStartDoesNotHoldUpOtherProviders) {
    // Separate categories let both drivers attach to the first bus, so the waiter does not shut
    // out "plain".
    addPersonalities({nubPersonality("waiter", category("W") + "<key>WaitForName</key><string>second</string>"),
                      nubPersonality("plain", category("P"))});
    publishBus("first");
    // The waiter blocks in start on the first bus until the second one
    // (which it does not match), matched on another service thread, is
    // published.
    EXPECT_TRUE(ktest::eventually([] { return gJournal.has("start waiter"); }));
    // With 1 in place of 5562 this bus gets no driver, so only its publication can release the
    // waiter.
    publishBus("second", 1);
    EXPECT_TRUE(ktest::eventually([] { return gJournal.has("found waiter"); }));
    // Lets the released start call return before the test ends.
    quiet();
}

TEST_F(Matching, LookupsSeePublishedServicesInRegistrationOrder) {
    publishBus("one");
    publishBus<TestBusChild>("two");
    quiet();
    OSDictionary* m = IOService::serviceMatching("TestBus");
    // Matching by class includes subclasses, so the TestBusChild named "two" is found as well.
    OSIterator* it = IOService::getMatchingServices(m);
    std::vector<std::string> names;
    while (OSObject* o = it->getNextObject()) names.push_back(OSDynamicCast(IOService, o)->getName());
    it->release();
    m->release();
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));

    m = IOService::serviceMatching("TestBusChild");
    // A time-out of 0 is enough because the service is already published. The returned reference
    // is released below.
    IOService* child = IOService::waitForMatchingService(m, 0);
    ASSERT_NE(child, nullptr);
    EXPECT_STREQ(child->getName(), "two");
    child->release();
    m->release();
}

// Advances the manual clock a second at a time until waiter is ready;
// returns the seconds advanced (capped).
template <class T>
int advanceUntilReady(std::future<T>& waiter, int maxSeconds) {
    // Each round gives the waiting thread up to 5 ms of real time to finish, then moves the clock
    // one second. A result of s means s advances came before the waiter was seen ready, and
    // maxSeconds means it was not seen ready at any check.
    for (int s = 0; s < maxSeconds; ++s) {
        if (waiter.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return s;
        SimClock::advance(SimClock::kNsPerSecond);
    }
    return maxSeconds;
}

TEST_F(Matching, WaitForMatchingServiceTimesOutOnTheManualClock) {
    // Switched before the waiter starts, so that its deadline is measured on the manual clock.
    SimClock::useManual(1000);
    OSDictionary* m = IOService::serviceMatching("TestResourceService");
    auto waiter = std::async(std::launch::async, [m] {
        return IOService::waitForMatchingService(m, 25 * SimClock::kNsPerSecond);
    });
    int advanced = advanceUntilReady(waiter, 60);
    EXPECT_GE(advanced, 25);  // never before its time-out
    // 60 is the cap, so reaching it means the wait was never seen to end. The result may exceed
    // 25, since the thread can start or wake a little late.
    ASSERT_LT(advanced, 60);
    EXPECT_EQ(waiter.get(), nullptr);
    // Released only after the result is in, because the waiting thread uses the dictionary through
    // a plain pointer.
    m->release();
    // Puts the clock back so that later tests run in real time.
    SimClock::useMonotonic();
}

TEST_F(Matching, WaitForMatchingServiceFindsALaterPublishedService) {
    SimClock::useManual(1000);
    OSDictionary* m = IOService::serviceMatching("TestResourceService");
    auto waiter = std::async(std::launch::async, [m] {
        return IOService::waitForMatchingService(m, 25 * SimClock::kNsPerSecond);
    });
    // The cap of 24 stops one second short of the 25 second time-out, so the wait is still open
    // when the driver is added.
    EXPECT_EQ(advanceUntilReady(waiter, 24), 24);  // still waiting after 24 s
    std::string error;
    // Starts the resource service, whose registerService call wakes the waiter. The clock does not
    // move again, so the result cannot come from a time-out.
    ASSERT_TRUE(Catalogue::addDriver(ktest::dataPath("TestDriver.plist"), &error)) << error;
    IOService* found = waiter.get();
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->getMetaClass()->inheritsFrom("TestResourceService"));
    found->release();
    m->release();
    SimClock::useMonotonic();
}

TEST_F(Matching, TerminateTellsClientsThenStopsBottomUpAndFreesAtLastRelease) {
    // Register makes "mid" a provider, and the second personality matches its class. "leaf" has no
    // Register, so the chain ends there instead of growing another leaf.
    addPersonalities({nubPersonality("mid", "<key>Register</key>" + kTrue),
                      "<key>IOClass</key><string>TestNubDriver</string>"
                      "<key>IOProviderClass</key><string>TestNubDriver</string>"
                      "<key>Tag</key><string>leaf</string>"});
    TestBus* bus = publishBus("bus");
    quiet();
    IOService* mid = bus->getClient();
    ASSERT_NE(mid, nullptr);
    ASSERT_NE(mid->getClient(), nullptr);
    mid->retain();  // an outside reference delays the free
    bus->retain();  // used below while termination runs
    // Drops the probe and start entries, leaving only what termination adds.
    gJournal.clear();

    // The whole chain is already inactive when this returns, though stopping may still be under
    // way. A second call returns false.
    EXPECT_TRUE(bus->terminate());
    EXPECT_TRUE(bus->isInactive());
    EXPECT_TRUE(mid->isInactive());
    EXPECT_FALSE(bus->terminate());
    bus->release();
    quiet();
    // News of the termination goes down from "mid" to "leaf", then the stops come back up. "leaf"
    // is freed right after its stop, while "mid" is only stopped because of the reference held
    // here. "mid" was given no name, so its class name appears in the entry for "leaf".
    EXPECT_EQ(gJournal.entries(), (std::vector<std::string>{
        "terminated-message mid", "willTerminate from bus mid",
        "terminated-message leaf", "willTerminate from TestNubDriver leaf",
        "stop leaf", "free leaf",
        "stop mid"}));
    EXPECT_EQ(mid->getProvider(), nullptr);
    OSDictionary* m = IOService::nameMatching("bus");
    // The terminated bus can no longer be found by name.
    EXPECT_EQ(IOService::copyMatchingService(m), nullptr);
    m->release();

    // Gives up the last reference, so the free happens within this call and its entry is there to
    // check at once.
    mid->release();
    EXPECT_EQ(gJournal.entries().back(), "free mid");
}

TEST_F(Matching, SynchronousTerminateFinishesBeforeItReturns) {
    addPersonalities({nubPersonality("nub")});
    TestBus* bus = publishBus("bus");
    quiet();
    gJournal.clear();
    // With this option no quiet() is needed before the checks. The bus is not touched afterwards,
    // since termination can drop its last reference.
    bus->terminate(kIOServiceSynchronous);
    EXPECT_TRUE(gJournal.has("stop nub"));
    EXPECT_TRUE(gJournal.has("free nub"));
}

TEST_F(Matching, MessagesReachEveryClient) {
    addPersonalities({nubPersonality("a", category("A")), nubPersonality("b", category("B"))});
    TestBus* bus = publishBus("bus");
    quiet();
    gJournal.clear();
    EXPECT_EQ(bus->messageClients(kIOMessageServiceIsResumed), kIOReturnSuccess);
    // Clients hear the message in the order they attached.
    EXPECT_EQ(gJournal.entries(), (std::vector<std::string>{"resumed a", "resumed b"}));
    // 0x1234 is none of the types the driver notes, so the answer is that of the base class.
    EXPECT_EQ(bus->getClient()->message(0x1234, bus), kIOReturnUnsupported);
}

TEST_F(Matching, OpenIsExclusiveAndAsksTheHolderToClose) {
    addPersonalities({nubPersonality("a", category("A")), nubPersonality("b", category("B"))});
    TestBus* bus = publishBus("bus");
    quiet();
    OSIterator* it = bus->getClientIterator();
    // Both pointers are borrowed. They outlast the iterator because the drivers stay attached to
    // the bus.
    IOService* a = OSDynamicCast(IOService, it->getNextObject());
    IOService* b = OSDynamicCast(IOService, it->getNextObject());
    it->release();
    gJournal.clear();

    EXPECT_TRUE(bus->open(a));
    EXPECT_TRUE(bus->open(a));  // again by the holder
    // The bus asks "a" to close, but "a" only journals the request and stays open, so "b" is
    // refused.
    EXPECT_FALSE(bus->open(b));
    // A single entry shows that the repeated open by "a" sent no request.
    EXPECT_EQ(gJournal.entries(), std::vector<std::string>{"requesting-close a"});
    EXPECT_TRUE(bus->isOpen(a));
    EXPECT_FALSE(bus->isOpen(b));
    bus->close(b);  // not the holder: no effect
    EXPECT_TRUE(bus->isOpen());
    bus->close(a);
    EXPECT_FALSE(bus->isOpen());
    // Once the holder has closed, the client refused earlier can open the bus.
    EXPECT_TRUE(bus->open(b));
    bus->close(b);
}

TEST_F(Matching, MissingDriverClassIsLoggedAndSkipped) {
    addPersonalities({"<key>IOClass</key><string>NoSuchDriver</string>"
                      "<key>IOProviderClass</key><string>TestBus</string>"
                      "<key>IOPersonalityName</key><string>ghost</string>",
                      nubPersonality("real")});
    TestBus* bus = publishBus("bus");
    quiet();
    // The log names the personality by its IOPersonalityName, along with the class that could not
    // be found.
    EXPECT_TRUE(platform::KernelLog::contains("personality ghost: no service class NoSuchDriver"));
    // Neither personality has a category, so they compete for the bus, and the missing class must
    // not use up the place "real" takes.
    EXPECT_EQ(clientTags(bus), std::vector<std::string>{"real"});
}

}  // namespace
