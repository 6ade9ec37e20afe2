// The "Test" tab of the device panel: the shown device and its running
// firmware, and the loader's test command that puts that firmware into one
// of sixteen test modes, run by the firmware worker behind its modal
// progress window.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

#include "DeviceTabFollower.h"

class DeviceTestComponent : public juce::Component,
                            public juce::Button::Listener,
                            public juce::ComboBox::Listener,
                            public DeviceTabFollower {
public:
    DeviceTestComponent();
    ~DeviceTestComponent() override;

    // Message thread.
    void readDevice() override;
    void updateContent() override;
    void buttonClicked(juce::Button* button) override;
    // Choosing a mode sends nothing; the button does.
    void comboBoxChanged(juce::ComboBox*) override {}
    void lookAndFeelChanged() override;
    void resized() override;
    void broughtToFront() override { lookAndFeelChanged(); }

    juce::Label& infoLabel() { return m_info; }
    juce::Label& runningLabel() { return m_runningInfo; }
    juce::ComboBox& modeBox() { return m_mode; }
    juce::Button& sendButton() { return m_send; }

    static constexpr int kModes = 16;
    static constexpr const char* kBoxTitle = "Set Test Mode";
    static constexpr const char* kNotSupported = "This command is not supportd by the device.\n\n";

private:
    void sendTestMode();

    juce::Label m_info{"infoLabel", {}};
    juce::Label m_runningInfo{"runningVersionInfoLabel", "Current running firmware version: n/a"};
    juce::ComboBox m_mode{"testmode cb"};
    juce::TextButton m_send{"sendCmdButton"};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DeviceTestComponent)
};
