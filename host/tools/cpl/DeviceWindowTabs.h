// The tabbed part of the device panel, tabs at the top.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class DeviceWindow;

class DeviceWindowTabs : public juce::TabbedComponent {
public:
    explicit DeviceWindowTabs(DeviceWindow& owner)
        : juce::TabbedComponent(juce::TabbedButtonBar::TabsAtTop), m_owner(owner) {}
    void currentTabChanged(int, const juce::String&) override {}
    DeviceWindow& owner() const { return m_owner; }

private:
    DeviceWindow& m_owner;
};
