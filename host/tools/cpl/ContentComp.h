// The main window's content: the look-and-feel, the tooltip window and the
// background areas behind the bus and device panels.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "juce_YTARLookAndFeel.h"

class ContentComp : public juce::Component, public juce::ActionListener {
public:
    ContentComp();
    ~ContentComp() override;

    void resized() override;
    void paint(juce::Graphics& g) override;
    bool keyPressed(const juce::KeyPress& key) override;
    void actionListenerCallback(const juce::String& message) override;

    YTARLookAndFeel& getYTARLookAndFeel() { return m_lookAndFeel; }

private:
    YTARLookAndFeel m_lookAndFeel;
    juce::TooltipWindow m_tooltip;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ContentComp)
};
