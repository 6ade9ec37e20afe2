// The lower box of the main window ("Device Settings"), in the place of its tabs, showing the bus it is attached to.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "BusPanel.h"

class DeviceWindow : public juce::Component, public BusPanel {
public:
    DeviceWindow();
    ~DeviceWindow() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DeviceWindow)
};
