// A title-bar button drawn as a coloured glass sphere with its shape on top.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class GlassWindowButton : public juce::Button {
public:
    // The name is the button's component name: "close", "minimise" or
    // "maximise".
    GlassWindowButton(const juce::String& name, juce::Colour colour, const juce::Path& normalShape,
                      const juce::Path& toggledShape);

    void paintButton(juce::Graphics& g, bool isMouseOver, bool isButtonDown) override;

private:
    juce::Colour m_colour;
    juce::Path m_normalShape;
    juce::Path m_toggledShape;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GlassWindowButton)
};
