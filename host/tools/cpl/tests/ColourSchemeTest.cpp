/*
 * Checks the colours a look-and-feel object takes from the settings in its three modes: blended
 * between two colours, given one by one as hex, or generated from a base hue, saturation and
 * brightness. Each case writes a defaults file, resets the settings singleton and then builds a
 * scheme, in that order, so that the scheme is made from the new values. The last case runs the
 * other way, from a scheme through the event log back into a defaults file.
 */
#include <gtest/gtest.h>

#include "CplTest.h"
#include "appDefaults.h"
#include "juce_YTARLookAndFeel.h"

using cpl::testing::TestMachine;
using Scheme = YTARLookAndFeel;

namespace {

// The machine is made afresh for each test and outlives the schemes, which are locals of the test
// bodies.
class ColourScheme : public ::testing::Test {
protected:
    // The scheme made with these settings over the built-in defaults.
    std::unique_ptr<YTARLookAndFeel> schemeWith(std::initializer_list<std::pair<const char*, const char*>> values) {
        // Names and values go into the XML unescaped, so they must not hold quotes, ampersands or
        // angle brackets.
        juce::String text = "<PROPERTIES>\n";
        for (const auto& [name, val] : values)
            text << "<VALUE name=\"" << name << "\" val=\"" << val << "\"/>\n";
        machine.writeDefaults(text + "</PROPERTIES>\n");
        machine.resetSettings();
        return std::make_unique<YTARLookAndFeel>();
    }
    static juce::String rgb(const YTARLookAndFeel& s, int id) {
        // Alpha is masked off, so opacity needs a check of its own. The padding keeps leading
        // zeros: 0x000033 would otherwise print as "33".
        return juce::String::toHexString((int)(s.findColour(id).getARGB() & 0xFFFFFF)).paddedLeft('0', 6).toUpperCase();
    }

    TestMachine machine;
};

}  // namespace

TEST_F(ColourScheme, BlendedShadesStepFromTheSecondColourToTheFirst) {
    // From 000033, red and green rise by 13 a shade and blue by 5. Shade 3 is 39, 39, 51 + 15 =
    // 66, or 272742; shade 19 is 247, 247, 146, or F7F792.
    auto s = schemeWith({{"UseBlendedColours", "1"}, {"UseGeneratedColourShades", "0"}});
    const std::pair<int, const char*> shades[] = {
        {Scheme::TitleBar, "000033"},          // shade 0
        {Scheme::WindowBackground, "272742"},  // 3
        {Scheme::GlobalHeading, "4E4E51"},     // 6
        {Scheme::PopupTitleBar, "68685B"},     // 8
        {Scheme::TextButton, "828265"},        // 10
        {Scheme::DeviceOutline, "9C9C6F"},     // 12
        {Scheme::GroupOutline, "B6B679"},      // 14
        {Scheme::ToolTipBackground, "F7F792"}, // 19
    };
    for (const auto& [id, expected] : shades) EXPECT_EQ(rgb(*s, id), expected) << std::hex << id;
    EXPECT_EQ(s->findColour(Scheme::TitleBar).getAlpha(), 0xFF);

    // Generated shades are not switched off here, so blending has to win over them. The
    // whole-number step stops short of the end colour: 255 - 19 * 13 = 8, not 0.
    auto falling = schemeWith({{"UseBlendedColours", "1"}, {"BlendColour1", "000000"}, {"BlendColour2", "FFFFFF"}});
    EXPECT_EQ(rgb(*falling, Scheme::ToolTipBackground), "080808");
}

TEST_F(ColourScheme, SpecifiedColoursAreTheirHexSettings) {
    auto s = schemeWith({{"UseGeneratedColourShades", "0"},
                         {"TextButton", "#12ab34"},       // non-digits skipped
                         {"ComboBackground", "80FFFF99"}, // alpha digits ignored
                         {"GroupOutline", "xyz"}});       // no hex digit: black
    EXPECT_EQ(rgb(*s, Scheme::TitleBar), "0C0C0C");
    EXPECT_EQ(rgb(*s, Scheme::ToolTipBackground), "CECECE");
    EXPECT_EQ(rgb(*s, Scheme::TextButton), "12AB34");
    // Compared with its alpha, unlike the lines around it: the 80 in the setting must come out as
    // FF.
    EXPECT_EQ(s->findColour(Scheme::ComboBackground), juce::Colour(0xFFFFFF99));
    EXPECT_EQ(rgb(*s, Scheme::GroupOutline), "000000");
    // List boxes draw with the text box outline and the device tab area.
    EXPECT_EQ(s->findColour(juce::ListBox::outlineColourId), s->findColour(Scheme::TextboxOutline));
    EXPECT_EQ(s->findColour(juce::ListBox::backgroundColourId), s->findColour(Scheme::DeviceTabArea));
    EXPECT_EQ(s->findColour(juce::ScrollBar::thumbColourId), s->findColour(Scheme::TextButton).brighter(0.4f));
    EXPECT_EQ(s->findColour(juce::AlertWindow::textColourId), juce::Colours::white);  // on 404040
}

TEST_F(ColourScheme, GeneratedShadesStepFromTheBaseColour) {
    auto s = schemeWith({});
    // Hue is a part of 360 degrees, while saturation and brightness are parts of 255. These are
    // the values in force when the file sets none.
    const juce::Colour base(50 / 360.0f, 30 / 255.0f, 75 / 255.0f, 1.0f);
    EXPECT_EQ(s->findColour(Scheme::TitleBarButton), base);
    EXPECT_EQ(s->findColour(Scheme::ToolTipText), base);
    // Stage 2 is three steps lighter, stage 3 four darker than that, and
    // the stages after it each lighter again.
    EXPECT_GT(s->findColour(Scheme::WindowBackground).getBrightness(), base.getBrightness() + 0.25f);
    // Colours hold eight bits a channel, so a hue read back from a lighter shade can differ
    // slightly from the one put in.
    EXPECT_NEAR(s->findColour(Scheme::WindowBackground).getHue(), base.getHue(), 0.01f);
    EXPECT_LT(s->findColour(Scheme::TitleBar).getBrightness(), base.getBrightness());
}

TEST_F(ColourScheme, HuesOutsideTheCircleGiveGrey) {
    for (const char* hue : {"400", "-10"}) {
        // The high saturation shows that a bad hue drops the colour altogether: 400 is not wrapped
        // round to 40, and only the brightness of 75 is left.
        auto s = schemeWith({{"BaseColourHue", hue}, {"BaseColourSaturation", "200"}});
        const juce::Colour base = s->findColour(Scheme::TitleBarButton);
        EXPECT_EQ(base, juce::Colour::greyLevel(75 / 255.0f)) << hue;
        EXPECT_EQ(s->findColour(Scheme::WindowBackground), juce::Colour::greyLevel(base.getBrightness() + 0.15f)) << hue;
    }
}

TEST_F(ColourScheme, BrightnessAboveTheByteCountsAsFull) {
    const juce::Colour full = schemeWith({{"BaseColourValue", "255"}})->findColour(Scheme::TitleBarButton);
    // Wrapping to a byte would turn 300 into 44, and clamping at zero would turn -1 into black;
    // both have to equal 255 instead.
    EXPECT_EQ(schemeWith({{"BaseColourValue", "300"}})->findColour(Scheme::TitleBarButton), full);
    EXPECT_EQ(schemeWith({{"BaseColourValue", "-1"}})->findColour(Scheme::TitleBarButton), full);
}

TEST_F(ColourScheme, DumpWritesOneValueElementPerColour) {
    auto s = schemeWith({{"UseGeneratedColourShades", "0"}});
    cpl::testing::LogRecorder log;
    s->dumpColours();
    // The entries come through the message loop, so it must run before they can be read. The count
    // is one heading and 32 colours, and the assertion guards the indexing below.
    ASSERT_TRUE(cpl::testing::dispatchUntil([&] { return log.entries.size() == 33; }));
    const juce::StringArray lines = log.messages();
    EXPECT_EQ(lines[0], "Dumping current color settings:");
    EXPECT_EQ(lines[1], "<VALUE name=\"TitleBar\" val=\"0C0C0C\"/>");
    EXPECT_EQ(lines[14], "<VALUE name=\"DeviceTabButton\" val=\"404040\"/>");
    EXPECT_EQ(lines[15], "<VALUE name=\"DeviceAreaBackground\" val=\"0C0C0C\"/>");
    EXPECT_EQ(lines[32], "<VALUE name=\"ProgressBarForeground\" val=\"8E8E8E\"/>");
    // The lines read back as a defaults file.
    machine.writeDefaults("<PROPERTIES>" + lines.joinIntoString("\n", 1) + "</PROPERTIES>");
    AppDefaults::getInstance()->closeDefaultsFile();
    EXPECT_EQ(AppDefaults::getInstance()->getAppSettings()->getValue("DevicesHeading"), "404040");
}
