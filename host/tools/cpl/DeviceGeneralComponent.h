// The "General" tab of the device panel: the selected device's description,
// nickname (the one place where the user renames a device), clock and state.
// Announces "nickname changed" after a rename and whenever the device
// reports a new nickname.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "DeviceFollower.h"

class DeviceGeneralComponent : public juce::Component,
                               public juce::Label::Listener,
                               public juce::ActionBroadcaster,
                               public juce::ActionListener,
                               public DeviceFollower {
public:
    DeviceGeneralComponent();
    ~DeviceGeneralComponent() override;

    // Message thread.
    void handleAsyncUpdate() override;
    void labelTextChanged(juce::Label* label) override;
    // "clients open" and "clients closed" lock and free the nickname.
    void actionListenerCallback(const juce::String& message) override;
    void lookAndFeelChanged() override;
    void resized() override;
    void broughtToFront() override { lookAndFeelChanged(); }
    void updateContent();
    // Follows the device of this GUID on the bus; none when the bus does not
    // list it.
    void setShownDeviceGuid(uint64_t guid, const ytar::vesk::reference<ytar::vesk::event_bus>& bus);
    // Renames the device after an edit of the nickname label.
    void setNewNickname();

    // Library thread, or the attaching thread, under the global lock.
    void mount(ytar::vesk::reference<ytar::vesk::event_device> device) override;
    void unmount() override;
    void update_nickname() override;
    void update_state() override;
    void update_clock() override;
    void update_locked() override;

    // The longest start of text, at most 63 characters, whose UTF-8 form
    // fits the driver's nickname field (63 bytes and its NUL): never a
    // character cut in two.
    static juce::String cutNickname(const juce::String& text);
    static juce::String stateText(int state);

    uint64_t getShownGuid() const { return m_shownGuid; }
    juce::Label& nicknameLabel() { return m_nickname; }
    juce::TextEditor& descriptionEditor() { return m_description; }
    juce::Label& statusLabel() { return m_status; }
    juce::Label& rateLabel() { return m_rate; }
    juce::Label& rateCaption() { return m_rateCaption; }
    juce::Label& warningLabel() { return m_warning; }

    static constexpr int kMaxNickname = int(ytar::vesk::kNicknameSize) - 1;
    // The framework's label font, which the device's texts shrink from.
    static constexpr float kTextHeight = 15.0f;
    static constexpr const char* kClientsOpenTip =
        "This setting is disabled while there are open Audio Applications using the device.";

private:
    // What the callbacks copy from the device; under the global lock.
    struct Values {
        bool device = false;
        juce::String description;
        juce::String nickname;
        int state = ytar::vesk::DEVICE_STATE_REMOVED;
        int rate = 0;
        bool locked = false;
    };
    void record();
    int statusWidth();

    juce::Label m_descriptionCaption{{}, "Device\ndescription:"};
    juce::TextEditor m_description;
    juce::Label m_nickname{"Dev nickname", "(unknown)"};
    juce::Label m_nicknameCaption{"Nickname label", "Nickname:"};
    juce::Label m_status;
    juce::Label m_statusCaption{{}, "Status:"};
    juce::Label m_warning;
    juce::Label m_rate;
    juce::Label m_rateCaption;

    uint64_t m_shownGuid = 0;  // message thread
    const bool m_showMeasured;
    Values m_recorded;  // under the global lock
    Values m_shown;     // message thread: as of the last update

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DeviceGeneralComponent)
};
