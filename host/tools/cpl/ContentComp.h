// The main window's content: the look-and-feel, the tooltip window, the
// library's system object and the bus and device panels, over the painted
// background areas. Reports start-up failures in message boxes.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "TheSystem.h"
#include "juce_YTARLookAndFeel.h"

class BusWindow;
class DeviceWindow;

class ContentComp : public juce::Component, public juce::ActionListener {
public:
    ContentComp();
    ~ContentComp() override;

    void resized() override;
    void paint(juce::Graphics& g) override;
    bool keyPressed(const juce::KeyPress& key) override;
    // "bus changed": both panels show the first bus of the list.
    void actionListenerCallback(const juce::String& message) override;

    YTARLookAndFeel& getYTARLookAndFeel() { return m_lookAndFeel; }
    BusWindow* getBusWindow() const { return m_busWindow.get(); }
    DeviceWindow* getDeviceWindow() const { return m_deviceWindow.get(); }
    const ytar::vesk::reference<TheSystem>& getSystem() const { return m_system; }

    // The texts of the start-up boxes.
    static juce::String driverVersionText(const juce::String& message);
    static juce::String driverErrorText(const juce::String& message);
    static constexpr const char* kDriverNotFound = "Driver not found.\n\nPlease check the driver configuration.";
    static constexpr const char* kNoDevices = "No devices found.\n\nConnect device(s).";

private:
    void startSystem();
    void linkGeneralTabs(bool linked);
    static void showBox(const juce::String& text);

    ytar::vesk::reference<TheSystem> m_system;
    std::unique_ptr<BusWindow> m_busWindow;
    std::unique_ptr<DeviceWindow> m_deviceWindow;
    YTARLookAndFeel m_lookAndFeel;
    juce::TooltipWindow m_tooltip;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ContentComp)
};
