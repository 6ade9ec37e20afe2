#include "ContentComp.h"

#include "appDefaults.h"

namespace {

using Scheme = YTARLookAndFeel;

void drawHeading(juce::Graphics& g, const juce::Colour& behind, const juce::String& text,
                 juce::Rectangle<int> area, float minimumScale) {
    g.setColour(behind.contrasting(1.0f));
    g.setFont(juce::Font(15.0f, juce::Font::bold));
    g.drawFittedText(text, area, juce::Justification::centred, 1, minimumScale);
}

}  // namespace

ContentComp::ContentComp() : m_lookAndFeel(), m_tooltip(nullptr, 700) {
    juce::LookAndFeel::setDefaultLookAndFeel(&m_lookAndFeel);
    setWantsKeyboardFocus(true);
}

ContentComp::~ContentComp() {
    deleteAllChildren();
    // The framework keeps a pointer to its default look-and-feel.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void ContentComp::resized() {}

void ContentComp::paint(juce::Graphics& g) {
    const float w = (float)getWidth();
    const float h = (float)getHeight();
    auto colour = [this](int id) { return findColour(id); };

    g.fillAll(colour(Scheme::WindowBackground));

    g.setColour(colour(Scheme::TitleBar));
    juce::Path left;
    left.startNewSubPath(0.0f, 0.0f);
    left.lineTo(0.0f, 10.0f);
    left.addArc(0.0f, 0.0f, 10.0f, 10.0f, 1.5f * juce::MathConstants<float>::pi,
                2.0f * juce::MathConstants<float>::pi);
    left.closeSubPath();
    g.fillPath(left);
    juce::Path right;
    right.startNewSubPath(w, 0.0f);
    right.lineTo(w - 10.0f, 0.0f);
    right.addArc(w - 10.0f, 0.0f, 10.0f, 10.0f, 0.0f, 0.5f * juce::MathConstants<float>::pi);
    right.closeSubPath();
    g.fillPath(right);

    auto rounded = [&](int id, float x, float y, float width, float height, float r) {
        g.setColour(colour(id));
        g.fillRoundedRectangle(x, y, width, height, r);
    };
    const int wi = getWidth();
    rounded(Scheme::GlobalAreaBackground, 5, 5, w - 10, 172, 4);
    rounded(Scheme::GlobalHeading, 10, 10, w - 20, 24, 4);
    rounded(Scheme::GlobalTabArea, 10, 39, w - 20, 133, 4);
    drawHeading(g, colour(Scheme::GlobalHeading), "Global Settings", {10, 10, wi - 20, 24}, 1.0f);
    rounded(Scheme::DeviceAreaBackground, 5, 185, w - 10, h - 190, 4);
    rounded(Scheme::DeviceHeading, 10, 190, w - 20, 24, 4);
    rounded(Scheme::DeviceTabArea, 10, 219, w - 218, h - 229, 4);
    drawHeading(g, colour(Scheme::DeviceHeading), "Device Settings", {10, 190, wi - 20, 24}, 1.0f);
    rounded(Scheme::DevicesHeading, w - 197, 228, 182, 24, 3);
    drawHeading(g, colour(Scheme::DevicesHeading), "Devices", {wi - 198, 228, 182, 24}, 1.0f);
    drawHeading(g, colour(Scheme::DeviceAreaBackground), "no devices found", {wi - 198, 265, 182, 34}, 0.7f);
}

bool ContentComp::keyPressed(const juce::KeyPress& key) {
    if (key.getKeyCode() != juce::KeyPress::F5Key) return false;
    if (!AppDefaults::getInstance()->getAppSettings()->getBoolValue("F5RefreshesColours", false)) return true;
    AppDefaults::getInstance()->closeDefaultsFile();
    m_lookAndFeel.initColours();
    m_lookAndFeel.dumpColours();
    juce::LookAndFeel::setDefaultLookAndFeel(&m_lookAndFeel);
    return true;
}

void ContentComp::actionListenerCallback(const juce::String& message) {}
