// The lower box of the main window ("Device Settings"): the list of the
// shown bus's devices on the right, the tabs of the selected device on the
// left.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "BusPanel.h"
#include "DeviceListComponent.h"
#include "DeviceWindowTabs.h"

class DeviceFirmwareComponent;
class DeviceGeneralComponent;
class DeviceSimpleFirmwareComponent;
class DeviceTestComponent;

class DeviceWindow : public juce::Component, public juce::ActionListener, public BusPanel {
public:
    DeviceWindow();
    ~DeviceWindow() override;

    // Message thread.
    void actionListenerCallback(const juce::String& message) override;
    void handleAsyncUpdate() override;
    void lookAndFeelChanged() override;
    void resized() override;
    // The tabs show the device selected in the list; nothing changes while
    // none is selected.
    void updateShownDevice();

    // Library thread, or the attaching thread, under the global lock.
    void mount(ytar::vesk::reference<ytar::vesk::event_bus> bus) override;
    void update_devicelist() override { triggerAsyncUpdate(); }

    DeviceListComponent& list() { return m_list; }
    DeviceWindowTabs& tabs() { return m_tabs; }
    DeviceGeneralComponent& general() const { return *m_general; }
    // Null unless the settings asked for the tab at construction.
    DeviceSimpleFirmwareComponent* simpleFirmware() const { return m_simpleFirmware; }
    DeviceFirmwareComponent* firmware() const { return m_firmware; }
    DeviceTestComponent* test() const { return m_test; }

private:
    DeviceWindowTabs m_tabs{*this};
    DeviceListComponent m_list;
    DeviceGeneralComponent* m_general;  // owned by the tabs
    DeviceSimpleFirmwareComponent* m_simpleFirmware = nullptr;  // owned by the tabs
    DeviceFirmwareComponent* m_firmware = nullptr;  // owned by the tabs
    DeviceTestComponent* m_test = nullptr;  // owned by the tabs

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DeviceWindow)
};
