/*
 * Checks how the settings combine the defaults file with the built-in table: which one answers a
 * key, how text is read as a flag or number, and what happens when the file is unusable, replaced
 * or never named. Most cases write the file, reset the singleton and then read through it. A last,
 * separate case checks the window state string that the application saves.
 */
#include <gtest/gtest.h>

#include "CplTest.h"
#include "VeskCplApplication.h"
#include "appDefaults.h"

using cpl::testing::TestMachine;

namespace {

juce::String defaultsFile(const juce::String& values, const juce::String& root = "PROPERTIES") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">\n" + values + "</" + root + ">\n";
}

// Fetched anew on each call, since a reset deletes the object that owned the earlier set.
juce::PropertySet& settings() {
    return *AppDefaults::getInstance()->getAppSettings();
}

class Defaults : public ::testing::Test {
protected:
    TestMachine machine;
};

}  // namespace

TEST_F(Defaults, ShippedFileAndBuiltInTableAnswerEveryKey) {
    machine.resetSettings();
    EXPECT_EQ(settings().getValue("vendorInfo1"), "MUV X FireWire audio interfaces");  // from cpl.defs
    EXPECT_EQ(settings().getValue("ToolTipBackground"), "CECECE");                    // built in only
    EXPECT_TRUE(settings().getBoolValue("hideSyncsIfSingle", false));
    EXPECT_EQ(settings().getIntValue("BaseColourHue", 0), 50);
    // Keys that start-up does not write: the reader's own default.
    EXPECT_FALSE(settings().containsKey("frmwSector0007"));
    // The key is absent, so the empty text comes from the argument and not from the table.
    EXPECT_EQ(settings().getValue("frmwSector0007", ""), "");
}

TEST_F(Defaults, ValuesOfTheFileReadByKind) {
    machine.writeDefaults(defaultsFile(
        "<VALUE name=\"showtesttab\" val=\"1\"/>\n"        // keys ignore case
        "<VALUE name=\"showSimpleTab\" val=\"true\"/>\n"   // not a number: false
        "<VALUE name=\"showAdvancedTab\" val=\"2\"/>\n"    // any non-zero: true
        "<VALUE val=\"1\"/>\n<VALUE name=\"\" val=\"1\"/>\n"  // no name: ignored
        "<VALUE name=\"BaseColourHue\" val=\"10\"/>\n"
        "<VALUE name=\"basecolourhue\" val=\"20\"/>\n"     // the later one wins
        "<VALUE name=\"BlendColour1\" val=\"#FFFF99\"/>\n"
        "<VALUE name=\"vendorInfo2\"/>\n"                  // no val: empty text
        "<OTHER name=\"showDPC\" val=\"1\"/>\n"));
    machine.resetSettings();
    EXPECT_TRUE(settings().getBoolValue("showTestTab", false));
    // Flags are read as whole numbers: "true" has no digits and gives 0, while "2" is non-zero and
    // counts as set.
    EXPECT_FALSE(settings().getBoolValue("showSimpleTab", false));
    EXPECT_TRUE(settings().getBoolValue("showAdvancedTab", false));
    EXPECT_EQ(settings().getIntValue("BaseColourHue", 0), 20);
    EXPECT_EQ(settings().getValue("BlendColour1").getHexValue32(), 0xFFFF99);
    // A key present with empty text still counts as present, so the fallback "x" is not used.
    EXPECT_EQ(settings().getValue("vendorInfo2", "x"), "");
    // The fallback is true, so false shows that the built-in value answered and the element with
    // the other tag was passed over.
    EXPECT_FALSE(settings().getBoolValue("showDPC", true));
}

TEST_F(Defaults, AFileThatIsNotADefaultsDocumentGivesTheBuiltIns) {
    const juce::String unusable[] = {
        defaultsFile("<VALUE name=\"BaseColourHue\" val=\"10\"/>\n", "SETTINGS"),
        "not xml at all",
        "<PROPERTIES><VALUE name=\"BaseColourHue\" val=\"10\"/>",  // the full parse fails
        "",
    };
    for (const juce::String& text : unusable) {
        machine.writeDefaults(text);
        machine.resetSettings();
        EXPECT_EQ(settings().getIntValue("BaseColourHue", 0), 50) << text;
        // Empty rather than "x": the built-in table has this key with no text, and the shipped
        // wording comes only from the file.
        EXPECT_EQ(settings().getValue("vendorInfo1", "x"), "") << text;
    }
    // A missing file has to end the same way as an unreadable one.
    machine.resources().getChildFile("cpl.defs").deleteFile();
    machine.resetSettings();
    EXPECT_EQ(settings().getIntValue("BaseColourValue", 0), 75);
}

TEST_F(Defaults, ReloadAfterClosingTheFileSeesItsNewText) {
    machine.resetSettings();
    EXPECT_EQ(settings().getIntValue("BaseColourHue", 0), 50);
    // The first read has already loaded the old file, so new text on disk changes nothing until
    // the file is closed.
    machine.writeDefaults(defaultsFile("<VALUE name=\"BaseColourHue\" val=\"200\"/>\n"));
    EXPECT_EQ(settings().getIntValue("BaseColourHue", 0), 50);  // read once
    AppDefaults::getInstance()->closeDefaultsFile();
    EXPECT_EQ(settings().getIntValue("BaseColourHue", 0), 200);
    EXPECT_EQ(settings().getValue("TitleBar"), "0C0C0C");  // the built-ins stay
}

TEST_F(Defaults, ReadersGetAnAnswerWithoutStorageParameters) {
    // Removes the instance an earlier test may have left. The new one has neither a file name nor
    // the built-ins, so the reader's own fallback comes back.
    AppDefaults::deleteInstance();
    ASSERT_NE(AppDefaults::getInstance()->getAppSettings(), nullptr);
    EXPECT_EQ(settings().getValue("TitleBar", "none"), "none");
}

TEST(MainWindowPosition, SavedAsThePositionAndTheFixedSize) {
    EXPECT_EQ(VeskCplApplication::savedWindowState("120 80 700 640"), "120 80 700 640");
    // The position 120 80 is kept, 810 700 becomes the fixed 700 640, and the frame part is
    // dropped. In the next case the leading "fs" stays.
    EXPECT_EQ(VeskCplApplication::savedWindowState("120 80 810 700 frame 26 0 0 0"), "120 80 700 640");
    EXPECT_EQ(VeskCplApplication::savedWindowState("fs 0 0 700 640"), "fs 0 0 700 640");
}
