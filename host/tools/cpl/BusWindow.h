// The upper box of the main window ("Global Settings"): the tabs "Bus" and
// "Info", whose pages show the bus the panel is attached to.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "BusPanel.h"

class BusGeneralComponent;
class BusInfoComponent;

class BusWindow : public juce::Component, public juce::ChangeListener, public BusPanel {
public:
    BusWindow();
    ~BusWindow() override;

    // Tab bar changes: nothing to do.
    void changeListenerCallback(juce::ChangeBroadcaster*) override {}
    // Attaches the pages to the bus mounted, once for each bus: the bus
    // mounts its listeners again after every restart.
    void mount(ytar::vesk::reference<ytar::vesk::event_bus> bus) override;
    void lookAndFeelChanged() override;
    void resized() override;

    BusGeneralComponent& general() const { return *m_general; }
    BusInfoComponent& info() const { return *m_info; }
    juce::TabbedComponent& tabs() { return m_tabs; }

private:
    juce::TabbedComponent m_tabs{juce::TabbedButtonBar::TabsAtTop};
    // Owned by the tabs.
    BusGeneralComponent* m_general;
    BusInfoComponent* m_info;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BusWindow)
};
