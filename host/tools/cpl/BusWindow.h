// The upper box of the main window ("Global Settings"), in the place of its tabs, showing the bus it is attached to.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "BusPanel.h"

class BusWindow : public juce::Component, public BusPanel {
public:
    BusWindow();
    ~BusWindow() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BusWindow)
};
