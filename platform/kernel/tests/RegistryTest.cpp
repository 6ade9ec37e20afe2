// Registry entries: properties, names and IDs, and the service plane's
// parent/child links.
#include <IOKit/IORegistryEntry.h>
#include <IOKit/IOService.h>

#include "KernelTestSupport.h"

namespace {

// The caller owns the one reference and must release it. Without a name the entry keeps its
// default, which the naming test depends on.
IORegistryEntry* newEntry(const char* name = nullptr) {
    IORegistryEntry* e = new IORegistryEntry;
    EXPECT_TRUE(e->init());
    if (name) e->setName(name);
    return e;
}

TEST(Registry, PropertySettersStoreTheirTypes) {
    IORegistryEntry* e = newEntry();
    const UInt8 bytes[] = {1, 2, 3};
    EXPECT_TRUE(e->setProperty("String", "text"));
    EXPECT_TRUE(e->setProperty("Flag", true));
    EXPECT_TRUE(e->setProperty("GUID", 0x0001f20004000123ull, 64));
    // The width of 8 bits cuts the value: 0x1ff goes in and 0xff is read back below.
    EXPECT_TRUE(e->setProperty("Short", 0x1ff, 8));
    EXPECT_TRUE(e->setProperty("Bytes", bytes, sizeof bytes));
    // The cast picks the object overload. The null is refused and leaves no key behind, so six
    // calls give a table of five.
    EXPECT_FALSE(e->setProperty("Null", static_cast<OSObject*>(nullptr)));

    EXPECT_TRUE(OSDynamicCast(OSString, e->getProperty("String"))->isEqualTo("text"));
    EXPECT_EQ(e->getProperty("Flag"), kOSBooleanTrue);
    EXPECT_EQ(OSDynamicCast(OSNumber, e->getProperty("GUID"))->unsigned64BitValue(), 0x0001f20004000123ull);
    EXPECT_EQ(OSDynamicCast(OSNumber, e->getProperty("Short"))->unsigned64BitValue(), 0xffu);
    EXPECT_TRUE(OSDynamicCast(OSData, e->getProperty("Bytes"))->isEqualTo(bytes, sizeof bytes));
    EXPECT_EQ(e->getProperty("Null"), nullptr);
    EXPECT_EQ(e->getPropertyTable()->getCount(), 5u);
    e->release();
}

TEST(Registry, CopyPropertyOutlivesRemoval) {
    IORegistryEntry* e = newEntry();
    e->setProperty("Name", "value");
    // Unlike getProperty, this hands over a reference that the test must release.
    OSObject* copy = e->copyProperty("Name");
    ASSERT_NE(copy, nullptr);
    e->removeProperty("Name");
    EXPECT_EQ(e->getProperty("Name"), nullptr);
    EXPECT_TRUE(OSDynamicCast(OSString, copy)->isEqualTo("value"));
    // The table's reference went with the removal, so the count of 1 is the copy's own.
    EXPECT_EQ(copy->getRetainCount(), 1);
    copy->release();
    EXPECT_EQ(e->copyProperty("Name"), nullptr);
    e->release();
}

TEST(Registry, InitAdoptsTheGivenTable) {
    OSDictionary* table = OSDictionary::withCapacity(1);
    table->setObject("IOClass", kOSBooleanTrue);
    IORegistryEntry* e = new IORegistryEntry;
    ASSERT_TRUE(e->init(table));
    // The entry uses the very dictionary it was given, as the pointer comparison shows. It holds
    // its own reference, so after its release the count is back to the test's 1.
    EXPECT_EQ(e->getPropertyTable(), table);
    EXPECT_EQ(e->getProperty("IOClass"), kOSBooleanTrue);
    // The snapshot is a separate dictionary: "Later" goes into the entry's table and the snapshot
    // still counts 1.
    OSDictionary* snapshot = e->dictionaryWithProperties();
    e->setProperty("Later", true);
    EXPECT_EQ(snapshot->getCount(), 1u);
    snapshot->release();
    e->release();
    EXPECT_EQ(table->getRetainCount(), 1);
    table->release();
}

TEST(Registry, NamesDefaultToTheClassAndIDsAreNeverReused) {
    IORegistryEntry* a = newEntry();
    EXPECT_STREQ(a->getName(), "IORegistryEntry");
    a->setName("Unit");
    EXPECT_STREQ(a->getName(), "Unit");
    // Read before the release, since the entry may not be touched afterwards. The next entries
    // must get higher IDs even if one of them lands at the same address.
    uint64_t first = a->getRegistryEntryID();
    a->release();
    IORegistryEntry* b = newEntry();
    IORegistryEntry* c = newEntry();
    EXPECT_GT(b->getRegistryEntryID(), first);
    EXPECT_GT(c->getRegistryEntryID(), b->getRegistryEntryID());
    b->release();
    c->release();
}

TEST(Registry, ChildrenKeepAttachOrderAndParentsAreFound) {
    IORegistryEntry* parent = newEntry("parent");
    IORegistryEntry* first = newEntry("first");
    IORegistryEntry* second = newEntry("second");
    ASSERT_TRUE(first->attachToParent(parent, gIOServicePlane));
    // Linking from the parent's side gives the same kind of link, and the child order follows the
    // calls whichever side made them.
    ASSERT_TRUE(parent->attachToChild(second, gIOServicePlane));
    // Repeating a link succeeds without adding a second one; otherwise "first" would show up twice
    // in the names collected below.
    EXPECT_TRUE(first->attachToParent(parent, gIOServicePlane));  // once only

    EXPECT_EQ(first->getParentEntry(gIOServicePlane), parent);
    EXPECT_EQ(parent->getChildEntry(gIOServicePlane), first);
    EXPECT_EQ(parent->getParentEntry(gIOServicePlane), nullptr);
    EXPECT_TRUE(first->inPlane(gIOServicePlane));

    OSIterator* it = parent->getChildIterator(gIOServicePlane);
    std::vector<std::string> names;
    while (OSObject* o = it->getNextObject()) names.push_back(OSDynamicCast(IORegistryEntry, o)->getName());
    it->release();
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));

    // With the oldest link gone, the next child in attach order becomes the one getChildEntry
    // returns.
    first->detachFromParent(parent, gIOServicePlane);
    EXPECT_EQ(parent->getChildEntry(gIOServicePlane), second);
    EXPECT_FALSE(first->inPlane(gIOServicePlane));
    // Called on the parent, this also drops the links to its children: second loses its parent
    // without a call of its own.
    parent->detachAll(gIOServicePlane);
    EXPECT_EQ(second->getParentEntry(gIOServicePlane), nullptr);
    for (IORegistryEntry* e : {parent, first, second}) e->release();
}

// The bus id lookup walks up three providers and takes the first child.
TEST(Registry, GrandparentWalkOfTheServicePlane) {
    IORegistryEntry* controller = newEntry("controller");
    IORegistryEntry* localNode = newEntry("local");
    IORegistryEntry* device = newEntry("device");
    IORegistryEntry* unit = newEntry("unit");
    IORegistryEntry* nub = newEntry("nub");
    localNode->setProperty("GUID", 0x1234ull, 64);
    // This must come before the device is attached, because the lookup below takes the
    // controller's first child and expects the GUID there.
    localNode->attachToParent(controller, gIOServicePlane);
    device->attachToParent(controller, gIOServicePlane);
    unit->attachToParent(device, gIOServicePlane);
    nub->attachToParent(unit, gIOServicePlane);

    // The steps go from nub to unit, to device, to controller. A missing link would make the next
    // call go through a null pointer.
    IORegistryEntry* greatGrandparent = nub->getParentEntry(gIOServicePlane)
                                            ->getParentEntry(gIOServicePlane)
                                            ->getParentEntry(gIOServicePlane);
    ASSERT_EQ(greatGrandparent, controller);
    IORegistryEntry* firstborn = greatGrandparent->getChildEntry(gIOServicePlane);
    EXPECT_EQ(OSDynamicCast(OSNumber, firstborn->getProperty("GUID"))->unsigned64BitValue(), 0x1234u);
    // Links hold references at both ends, so they are undone before the releases; otherwise the
    // entries would keep one another alive.
    for (IORegistryEntry* e : {nub, unit, device, localNode, controller}) e->detachAll(gIOServicePlane);
    for (IORegistryEntry* e : {nub, unit, device, localNode, controller}) e->release();
}

TEST(Registry, LinksKeepBothEntriesAlive) {
    IORegistryEntry* parent = newEntry();
    IORegistryEntry* child = newEntry();
    child->attachToParent(parent, gIOServicePlane);
    // One reference comes from newEntry and one from the link, on either side.
    EXPECT_EQ(parent->getRetainCount(), 2);
    EXPECT_EQ(child->getRetainCount(), 2);
    // The count drops from 2 to 1, so the child pointer stays usable only while the link exists.
    child->release();  // the link still holds it
    // The copy takes a reference, given back at once so that the detach below drops the last one.
    IORegistryEntry* copy = parent->copyChildEntry(gIOServicePlane);
    EXPECT_EQ(copy, child);
    copy->release();
    child->detachFromParent(parent, gIOServicePlane);  // last reference of child goes
    EXPECT_EQ(parent->getRetainCount(), 1);
    parent->release();
}

}  // namespace
