#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "HMeter.h"
#include "VMeter.h"

namespace {

const juce::Colour kBlack(0, 0, 0);
const juce::Colour kGrey(80, 80, 80);
const juce::Colour kGreen(0, 255, 0);
const juce::Colour kYellow(255, 255, 0);
const juce::Colour kOrange(255, 127, 0);
const juce::Colour kRed(255, 0, 0);
const juce::Colour kWhite(255, 255, 255);

// A meter shown in a parent, so that a snapshot reaches it as the screen
// does: through its image buffer, repainted where it asked to be.
template <class Meter>
struct OnScreen {
    OnScreen(int w, int h) {
        parent.setBounds(0, 0, w, h);
        meter.setBounds(0, 0, w, h);
        parent.addAndMakeVisible(meter);
    }
    juce::Image snapshot() { return parent.createComponentSnapshot(parent.getLocalBounds(), true, 1.0f); }

    juce::Component parent;
    Meter meter;
};
using VMeterOnScreen = OnScreen<VMeter>;
using HMeterOnScreen = OnScreen<HMeter>;

juce::Colour pixel(const juce::Image& image, int x, int y) {
    return image.getPixelAt(x, y).withAlpha((juce::uint8)255);
}

// The first row whose colour differs from what a meter lit from row `lit`
// down, with this clip strip and these rows as given, shows; -1 when every
// row is as expected.
int firstWrongRow(const juce::Image& image, int lit, juce::Colour clip, const std::map<int, juce::Colour>& rows = {}) {
    for (int y = 0; y < 180; ++y) {
        juce::Colour expected = kBlack;
        if (rows.count(y) != 0)
            expected = rows.at(y);
        else if (y < 4)
            expected = clip;
        else if (y >= 6 && ((y >> 1) & 1) == 0)  // the segment rows
            expected = y >= lit ? kGreen : kGrey;
        for (int x = 0; x < image.getWidth(); ++x)
            if (pixel(image, x, y) != expected) return y;
    }
    return -1;
}

}  // namespace

TEST(VMeter, LinearValuesMapToLevelsUpToTheTop) {
    const std::pair<int, int> cases[] = {
        {4096, 86}, {2048, 62}, {1, 0}, {0, 0}, {-5, 0}, {1024, 44},
        {4097, 86}, {8192, 86}, {100000, 86}, {INT_MAX, 86},  // above full scale: the top, not beyond
    };
    for (const auto& [value, level] : cases) EXPECT_EQ(VMeter::linToPixel(value), level) << value;
}

TEST(VMeter, PaintsTheLitSegmentsAndTheClipStripForEachLevel) {
    struct Case {
        int value;
        int lit;  // the first lit row
        juce::Colour clip;
    };
    const Case cases[] = {
        {2048, 180 - 2 * 62, kGrey},
        {4096, 180 - 2 * 86, kRed},
        {40000, 180 - 2 * 86, kRed},  // clipped: the top, with the strip lit
    };
    for (const Case& c : cases) {
        VMeterOnScreen screen(10, 180);
        VMeter& meter = screen.meter;
        meter.setPeak(c.value);
        EXPECT_EQ(firstWrongRow(screen.snapshot(), c.lit, c.clip), -1) << c.value;
    }

    VMeterOnScreen silentScreen(10, 180);
    VMeter& silent = silentScreen.meter;
    for (int i = 0; i < 4; ++i) silent.setPeak(0);
    EXPECT_EQ(silent.getLevel(), 0);
    EXPECT_EQ(firstWrongRow(silentScreen.snapshot(), 180, kGrey), -1);
}

TEST(VMeter, ClipStripStaysRedForTwentyUpdatesThenFades) {
    VMeterOnScreen screen(10, 180);
    VMeter& meter = screen.meter;
    meter.setPeak(4096);
    EXPECT_EQ(meter.getClip(), 80);
    const std::pair<int, juce::Colour> after[] = {
        {20, kRed},
        {30, juce::Colour(168, 40, 40)},  // half red over the grey
        {40, kGrey},
    };
    int updates = 0;
    for (const auto& [count, colour] : after) {
        for (; updates < count; ++updates) meter.setPeak(0);
        const juce::Colour shown = pixel(screen.snapshot(), 5, 1);
        EXPECT_NEAR(shown.getRed(), colour.getRed(), 1) << count;
        EXPECT_NEAR(shown.getGreen(), colour.getGreen(), 1) << count;
    }
}

TEST(VMeter, HeldPeakShowsOnEvenLevelsAndLeavesNoStaleRowsOnOddOnes) {
    VMeterOnScreen screen(10, 180);
    VMeter& meter = screen.meter;
    meter.setPeakHoldEnabled(true);
    meter.setPeak(4096);
    meter.setPeak(0);  // the hold takes the top
    EXPECT_EQ(meter.getHoldLevel(), 86);
    screen.snapshot();  // the buffer now holds the full meter
    for (int i = 0; i < 9; ++i) meter.setPeak(0);
    const int lit = 180 - 2 * meter.getLevel();
    EXPECT_EQ(meter.getHoldLevel(), 86);
    EXPECT_EQ(firstWrongRow(screen.snapshot(), lit, kRed, {{8, kGreen}, {9, kGreen}}), -1);

    // The countdown is over: the hold falls to an odd level, whose stripe
    // does not show, and the rows around it are dark, not the old green.
    meter.setPeak(0);
    ASSERT_EQ(meter.getHoldLevel(), 85);
    EXPECT_EQ(firstWrongRow(screen.snapshot(), 180 - 2 * meter.getLevel(), kRed,
                            {{8, kBlack}, {9, kBlack}, {12, kBlack}, {13, kBlack}}),
              -1);
}

TEST(HMeter, FallsByTheDecayAndKeepsThePeakUntilReset) {
    HMeterOnScreen screen(200, 10);
    HMeter& meter = screen.meter;
    meter.setBarConfig(100, 10, 50, 100, 5);
    meter.setValue(100);
    EXPECT_EQ(meter.getValue(), 200);
    juce::Image full = screen.snapshot();
    const std::pair<int, juce::Colour> zones[] = {{0, kGreen},   {19, kGreen},   {20, kYellow},
                                                  {99, kYellow}, {100, kOrange}, {199, kOrange}};
    for (const auto& [x, colour] : zones) EXPECT_EQ(pixel(full, x, 5), colour) << x;

    for (int i = 1; i <= 3; ++i) {
        meter.setValue(0);
        EXPECT_EQ(meter.getValue(), 200 - 5 * i);
        EXPECT_EQ(meter.getPeak(), 200);
    }
    const juce::Image fallen = screen.snapshot();
    EXPECT_EQ(pixel(fallen, 184, 5), kOrange);
    EXPECT_EQ(pixel(fallen, 185, 5), kWhite);
    meter.reset();
    EXPECT_EQ(meter.getPeak(), 0);
}

TEST(HMeter, PeakMarkerTakesTheColourOfItsZone) {
    HMeterOnScreen screen(200, 10);
    HMeter& meter = screen.meter;
    meter.setBarConfig(100, 10, 50, 100, 5);
    meter.setValue(40);  // 80 pixels: the yellow zone
    for (int i = 0; i < 4; ++i) meter.setValue(0);
    const juce::Image image = screen.snapshot();
    EXPECT_EQ(pixel(image, 59, 5), kYellow);
    EXPECT_EQ(pixel(image, 60, 5), kWhite);
    EXPECT_EQ(pixel(image, 80, 5), kYellow);  // the marker
    EXPECT_EQ(pixel(image, 81, 5), kWhite);
}

TEST(HMeter, ARangeOfZeroOrAnUnsetOneNeverDividesByZero) {
    HMeterOnScreen unsetScreen(100, 10);
    HMeter& unset = unsetScreen.meter;
    unset.setValue(1);  // before any configuration: full scale is 1
    EXPECT_EQ(unset.getValue(), 100);

    HMeterOnScreen screen(100, 10);
    HMeter& meter = screen.meter;
    meter.setBarConfig(0, 0, 0, 0, 5);
    meter.setBarConfig(-3, 0, 0, 0, 5);
    meter.setValue(7);
    EXPECT_EQ(meter.getValue(), 100);
    EXPECT_EQ(pixel(screen.snapshot(), 50, 5), kRed);

    HMeterOnScreen hugeScreen(200, 10);
    HMeter& huge = hugeScreen.meter;
    huge.setBarConfig(INT_MAX, INT_MAX / 10, INT_MAX / 2, INT_MAX, 5);
    huge.setValue(INT_MAX);  // no overflow on the way to the pixel
    EXPECT_EQ(huge.getValue(), 200);
    EXPECT_EQ(pixel(hugeScreen.snapshot(), 10, 5), kGreen);
}
