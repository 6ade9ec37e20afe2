// Info.plist reading into kernel collections, and the catalogue's view of it.
#include <libkern/c++/OSContainers.h>
#include <platform/kernel/Catalogue.h>
#include <platform/kernel/PropertyList.h>

#include "KernelTestSupport.h"

namespace {

using platform::kernel::Catalogue;
using platform::kernel::PropertyList;

// Returns a borrowed dictionary that lives only as long as plist. A null or wrong type at any
// level gives null, so callers need a single check.
OSDictionary* personality(OSObject* plist, const char* name) {
    OSDictionary* top = OSDynamicCast(OSDictionary, plist);
    OSDictionary* all = top ? OSDynamicCast(OSDictionary, top->getObject("IOKitPersonalities")) : nullptr;
    return all ? OSDynamicCast(OSDictionary, all->getObject(name)) : nullptr;
}

TEST(PropertyList, FileBecomesCollectionsOfEveryType) {
    std::string error;
    // The caller owns the result. Everything fetched from it below is borrowed, which is why the
    // release comes at the very end.
    OSObject* plist = PropertyList::parseFile(ktest::dataPath("TestDriver.plist"), &error);
    ASSERT_NE(plist, nullptr) << error;
    OSDictionary* nub = personality(plist, "Nub");
    ASSERT_NE(nub, nullptr);

    EXPECT_STREQ(OSDynamicCast(OSString, nub->getObject("IOClass"))->getCStringNoCopy(), "TestNubDriver");
    EXPECT_EQ(OSDynamicCast(OSNumber, nub->getObject("IOProbeScore"))->unsigned32BitValue(), 16u);
    OSNumber* spec = OSDynamicCast(OSNumber, nub->getObject("Unit_Spec_ID"));
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->unsigned64BitValue(), 5562u);
    // Plist integers are 64 bits wide whatever their size, even a small one like 5562.
    EXPECT_EQ(spec->numberOfBits(), 64u);
    // The number is read back unsigned, so -2 arrives as 2 to the 64th minus 2, and the cast to
    // SInt64 restores the sign.
    EXPECT_EQ(static_cast<SInt64>(OSDynamicCast(OSNumber, nub->getObject("Offset"))->unsigned64BitValue()), -2);
    // Booleans become the shared singletons, so comparing pointers is correct here and in code
    // that tests flags.
    EXPECT_EQ(nub->getObject("Enabled"), kOSBooleanTrue);
    EXPECT_EQ(nub->getObject("Hidden"), kOSBooleanFalse);
    OSData* blob = OSDynamicCast(OSData, nub->getObject("Blob"));
    ASSERT_NE(blob, nullptr);
    // The length is passed explicitly because the data begins with a zero byte, which would end a
    // C string.
    EXPECT_TRUE(blob->isEqualTo("\x00\x01\x02\xff", 4));
    EXPECT_STREQ(OSDynamicCast(OSString, nub->getObject("Empty"))->getCStringNoCopy(), "");
    OSArray* names = OSDynamicCast(OSArray, nub->getObject("Names"));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->getCount(), 2u);
    EXPECT_TRUE(OSDynamicCast(OSString, names->getObject(1))->isEqualTo("two"));
    OSDictionary* info = OSDynamicCast(OSDictionary, nub->getObject("ProductInfo"));
    ASSERT_NE(info, nullptr);
    // A dict inside a personality becomes a dictionary of its own, and its keys may contain
    // spaces.
    EXPECT_TRUE(OSDynamicCast(OSString, info->getObject("Product Name"))->isEqualTo("Test Product"));
    // Keys stay in file order.
    EXPECT_STREQ(nub->getKey(0)->getCStringNoCopy(), "CFBundleIdentifier");
    plist->release();
}

TEST(PropertyList, BadInputIsRefusedWithAReason) {
    // Each input breaks one rule. "12x" starts with valid digits, so the whole text has to be
    // checked, and the last case puts an unsupported date inside a dict inside an array, so a
    // failure deep down must make the whole parse fail.
    const struct { const char* name; const char* xml; } cases[] = {
        {"not XML", "<plist><dict>"},
        {"no plist root", "<dict/>"},
        {"empty plist", "<plist/>"},
        {"two top objects", "<plist><true/><false/></plist>"},
        {"key without value", "<plist><dict><key>a</key></dict></plist>"},
        {"value without key", "<plist><dict><string>a</string></dict></plist>"},
        {"bad integer", "<plist><integer>12x</integer></plist>"},
        {"empty integer", "<plist><integer></integer></plist>"},
        {"real", "<plist><real>1.5</real></plist>"},
        {"bad base64", "<plist><data>AA*A</data></plist>"},
        {"nested failure", "<plist><array><dict><key>k</key><date>x</date></dict></array></plist>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so a message left by an earlier one cannot satisfy the check below.
        std::string error;
        EXPECT_EQ(PropertyList::parseXML(c.xml, &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    // An unreadable file is reported the same way as bad content, with null and a reason.
    EXPECT_EQ(PropertyList::parseFile(ktest::dataPath("missing.plist"), &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(Catalogue, AddDriverTakesEachPersonalityWithNameAndBundle) {
    std::string error;
    ASSERT_TRUE(Catalogue::addDriver(ktest::dataPath("TestDriver.plist"), &error)) << error;
    OSArray* all = Catalogue::copyPersonalities();
    // The plist holds two personalities, and the indexes below rely on the catalogue keeping them
    // in file order.
    ASSERT_EQ(all->getCount(), 2u);
    OSDictionary* resource = OSDynamicCast(OSDictionary, all->getObject(0));
    OSDictionary* nub = OSDynamicCast(OSDictionary, all->getObject(1));
    // The name comes from the key under which the personality stands in the plist.
    EXPECT_TRUE(OSDynamicCast(OSString, resource->getObject(kIOPersonalityNameKey))->isEqualTo("ResourceService"));
    // The bundle's identifier fills in where the personality has none.
    EXPECT_TRUE(OSDynamicCast(OSString, resource->getObject(kCFBundleIdentifierKey))->isEqualTo("org.muvx.test.driver"));
    // An identifier the personality already has is kept and not replaced by that of the bundle.
    EXPECT_TRUE(OSDynamicCast(OSString, nub->getObject(kCFBundleIdentifierKey))->isEqualTo("org.muvx.test.nub"));
    all->release();
    // Empties the catalogue, which is shared state, so the personalities added here do not carry
    // over to later tests.
    Catalogue::reset();
    // A new copy is taken because the earlier array was released and describes the catalogue
    // before the reset.
    all = Catalogue::copyPersonalities();
    EXPECT_EQ(all->getCount(), 0u);
    all->release();

    // A file that cannot be read makes the call return false.
    EXPECT_FALSE(Catalogue::addDriver(ktest::dataPath("missing.plist"), &error));
}

}  // namespace
