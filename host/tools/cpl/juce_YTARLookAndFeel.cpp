/*
 * Computes the scheme colours in one of three modes and copies them into the framework's widget
 * colours. The settings choose the mode: shades blended between two colours, shades stepped from
 * one base colour, or a separate setting for each colour. All modes walk the same table and store
 * their results under the scheme ids, where applyWidgetColours and the drawing code find them. The
 * widget colours are copies, so they have to be made after the scheme is complete.
 */
#include "juce_YTARLookAndFeel.h"

#include <algorithm>

#include "EventLogger.h"
#include "appDefaults.h"

namespace {

// Asks afresh on each call, because closing the defaults destroys the set that an earlier call
// returned.
juce::PropertySet& settings() {
    return *AppDefaults::getInstance()->getAppSettings();
}

// A 0-255 setting: above 255 counts as 255, then modulo 256.
int byteSetting(const char* key) {
    // 300 gives 255, and -1 also gives 255 because the mask keeps its low eight bits.
    return std::min(settings().getIntValue(key, 0), 255) & 0xFF;
}

}  // namespace

const std::vector<YTARLookAndFeel::SchemeColour>& YTARLookAndFeel::schemeColours() {
    // A new entry needs a stage from 1 to 9, or the generated mode never sets it. The name is also
    // the settings key, so renaming one disconnects values already stored in a defaults file.
    static const std::vector<SchemeColour> table = {
        {TitleBar, "TitleBar", 0, 3},
        {TitleBarButton, "TitleBarButton", 0, 1},
        {WindowBackground, "WindowBackground", 3, 2},
        {PopupTitleBar, "PopupTitleBar", 8, 5},
        {PopupWindowBackground, "PopupWindowBackground", 8, 5},
        {GlobalAreaBackground, "GlobalAreaBackground", 0, 3},
        {GlobalHeading, "GlobalHeading", 6, 4},
        {GlobalTabArea, "GlobalTabArea", 6, 4},
        {GlobalTabButton, "GlobalTabButton", 8, 5},
        {DeviceAreaBackground, "DeviceAreaBackground", 0, 3},
        {DeviceHeading, "DeviceHeading", 6, 4},
        {DevicesHeading, "DevicesHeading", 8, 5},
        {DeviceTabArea, "DeviceTabArea", 6, 4},
        {DeviceTabButton, "DeviceTabButton", 8, 5},
        {DeviceBackground, "DeviceBackground", 19, 4},
        {DeviceOutline, "DeviceOutline", 12, 7},
        {PopupMenuBackground, "PopupMenuBackground", 10, 6},
        {TextboxBackground, "TextboxBackground", 10, 6},
        {TextboxOutline, "TextboxOutline", 3, 2},
        {ComboBackground, "ComboBackground", 10, 6},
        {ComboOutline, "ComboOutline", 3, 2},
        {TextButton, "TextButton", 10, 6},
        {ToggleButton, "ToggleButton", 12, 7},
        {ListboxBackground, "ListboxBackground", 10, 7},
        {ListboxOutline, "ListboxOutline", 0, 3},
        {GroupOutline, "GroupOutline", 14, 8},
        {ToolTipBackground, "ToolTipBackground", 19, 9},
        {ToolTipOutline, "ToolTipOutline", 3, 2},
        {ToolTipText, "ToolTipText", 0, 1},
        {ProgressBarBackground, "ProgressBarBackground", 14, 8},
        {ProgressBarForeground, "ProgressBarForeground", 14, 8},
    };
    return table;
}

// Reads the settings during construction, so the defaults must be filled first. With empty sets
// both mode switches read false, and each scheme colour becomes black.
YTARLookAndFeel::YTARLookAndFeel() : m_grey(true), m_colour() {
    initColours();
}

// Blending wins when both switches are on. The built-in defaults switch blending off and generated
// shades on.
void YTARLookAndFeel::initColours() {
    if (settings().getBoolValue("UseBlendedColours", false))
        setAppDefaultBlendedColours();
    else if (settings().getBoolValue("UseGeneratedColourShades", false))
        setAppDefaultShadedColours();
    else
        setAppDefaultSpecifiedColours();
    applyWidgetColours();
}

// Shade 0 is BlendColour2, and higher shades move towards BlendColour1 in nineteenths.
void YTARLookAndFeel::setAppDefaultBlendedColours() {
    const juce::Colour c1 = getAppDefaultColour("BlendColour1");
    const juce::Colour c2 = getAppDefaultColour("BlendColour2");
    auto shade = [&](int k) {
        // The division comes first and truncates. With 255 and 0 a step is 13, so shade 19 reaches
        // 247 and not 255.
        auto channel = [k](int a, int b) { return (juce::uint8)((b + k * ((a - b) / 19)) & 0xFF); };
        return juce::Colour(channel(c1.getRed(), c2.getRed()), channel(c1.getGreen(), c2.getGreen()),
                            channel(c1.getBlue(), c2.getBlue()));
    };
    for (const SchemeColour& c : schemeColours()) setColour(c.id, shade(c.blendShade));
}

void YTARLookAndFeel::setAppDefaultShadedColours() {
    const int hue = settings().getIntValue("BaseColourHue", 0);
    const int saturation = byteSetting("BaseColourSaturation");
    const int brightness = byteSetting("BaseColourValue");
    // The cast turns a negative hue into a huge number, so one comparison sends everything outside
    // 0 to 360 to the grey mode.
    m_grey = (unsigned)hue > 360;
    m_colour = m_grey ? juce::Colour(0.0f, 0.0f, brightness / 255.0f, 1.0f)
                      : juce::Colour(hue / 360.0f, saturation / 255.0f, brightness / 255.0f, 1.0f);
    // The steps add up from stage to stage, so the order matters. A base value of 75 is a
    // brightness of about 0.29; stage 2 has 0.59, stage 3 falls to 0.19 and stage 4 has 0.39.
    static const int stepBefore[] = {0, 0, +3, -4, +2, +2, +2, +2, +2, +3};  // by stage, from 1
    for (int stage = 1; stage <= 9; ++stage) {
        stepShade(stepBefore[stage]);
        for (const SchemeColour& c : schemeColours())
            if (c.generatedStage == stage) setColour(c.id, m_colour);
    }
}

void YTARLookAndFeel::setAppDefaultSpecifiedColours() {
    for (const SchemeColour& c : schemeColours()) setColour(c.id, getAppDefaultColour(c.name));
}

// Works on m_colour in place, so each call starts from the shade the previous stage left.
void YTARLookAndFeel::stepShade(int steps) {
    if (steps == 0) return;
    float h, s, b;
    m_colour.getHSB(h, s, b);
    if (m_grey) {
        // A grey step changes brightness by 0.05, half as much as a coloured one.
        m_colour = juce::Colour::greyLevel(b + steps * 0.05f);
    } else {
        s += steps * 0.01f;
        b += steps * 0.1f;
        m_colour = m_colour.withBrightness(b).withSaturation(s).withHue(h);
    }
}

juce::Colour YTARLookAndFeel::getAppDefaultColour(const juce::String& name) const {
    const juce::uint32 rgb = (juce::uint32)settings().getValue(name, juce::String()).getHexValue32();
    // Always opaque: only the low 24 bits of the setting count. A missing setting reads as 0 and
    // gives black.
    return juce::Colour(0xFF000000u | (rgb & 0xFFFFFFu));
}

// Logs the colours in the form of settings entries, under the same names that the specified mode
// reads.
void YTARLookAndFeel::dumpColours() {
    EventLogger::logMessage("Dumping current color settings:");
    auto dump = [this](const SchemeColour& c) {
        // Without alpha the value fits six digits. Padding restores the leading zeros that the
        // conversion drops, so "c0c0c" becomes "0C0C0C".
        const juce::uint32 rgb = findColour(c.id).getARGB() & 0xFFFFFFu;
        EventLogger::logMessage(juce::String("<VALUE name=\"") + c.name + "\" val=\"" +
                                juce::String::toHexString((int)rgb).paddedLeft('0', 6).toUpperCase() +
                                "\"/>");
    };
    // DeviceAreaBackground is listed again right after DeviceTabButton.
    const SchemeColour* deviceArea = nullptr;
    // Table order matters here: DeviceAreaBackground comes before DeviceTabButton, so the pointer
    // is set by the time it is needed.
    for (const SchemeColour& c : schemeColours()) {
        if (c.id == DeviceAreaBackground) deviceArea = &c;
        dump(c);
        if (c.id == DeviceTabButton && deviceArea != nullptr) dump(*deviceArea);
    }
}

// Copies values, not links. After a change to the scheme this has to run again, as initColours
// does, or the widgets keep the old colours.
void YTARLookAndFeel::applyWidgetColours() {
    using juce::Colour;
    auto scheme = [this](int id) { return findColour(id); };
    // At full strength this gives plain black or white, whichever stands out from the colour.
    auto contrasting = [&](int id) { return scheme(id).contrasting(1.0f); };
    auto darker = [&](int id) { return scheme(id).darker(0.4f); };
    auto brighter = [&](int id) { return scheme(id).brighter(0.4f); };

    setColour(juce::PopupMenu::backgroundColourId, scheme(PopupMenuBackground));
    setColour(juce::PopupMenu::highlightedTextColourId, contrasting(PopupMenuBackground));
    setColour(juce::PopupMenu::highlightedBackgroundColourId, darker(PopupMenuBackground));
    setColour(juce::TextEditor::backgroundColourId, scheme(TextboxBackground));
    setColour(juce::TextEditor::outlineColourId, scheme(TextboxOutline));
    setColour(juce::TextEditor::focusedOutlineColourId, darker(TextboxOutline));
    setColour(juce::ComboBox::buttonColourId, scheme(ComboBackground));
    setColour(juce::ComboBox::backgroundColourId, scheme(ComboBackground));
    setColour(juce::ComboBox::outlineColourId, scheme(ComboOutline));
    setColour(juce::TextButton::buttonColourId, scheme(TextButton));
    setColour(juce::GroupComponent::outlineColourId, scheme(GroupOutline));
    setColour(juce::TooltipWindow::backgroundColourId, scheme(ToolTipBackground));
    setColour(juce::TooltipWindow::outlineColourId, scheme(ToolTipOutline));
    setColour(juce::TooltipWindow::textColourId, scheme(ToolTipText));
    setColour(juce::ProgressBar::backgroundColourId, scheme(ProgressBarBackground));
    setColour(juce::ProgressBar::foregroundColourId, scheme(ProgressBarForeground));
    // Scroll bars and sliders have no scheme entries of their own and follow TextButton.
    setColour(juce::ScrollBar::backgroundColourId, scheme(TextButton));
    setColour(juce::ScrollBar::thumbColourId, brighter(TextButton));
    setColour(juce::Slider::thumbColourId, scheme(TextButton));
    setColour(juce::Slider::trackColourId, brighter(TextButton));
    // The framework's list boxes take the text box outline and the device tab area, so a change to
    // ListboxBackground or ListboxOutline does not reach them through here.
    setColour(juce::ListBox::outlineColourId, scheme(TextboxOutline));
    setColour(juce::ListBox::backgroundColourId, scheme(DeviceTabArea));
    setColour(juce::AlertWindow::backgroundColourId, scheme(PopupWindowBackground));
    setColour(juce::AlertWindow::textColourId, contrasting(PopupWindowBackground));
    setColour(juce::AlertWindow::outlineColourId, contrasting(PopupWindowBackground));
}
