// What a device tab follows of its device: the library's callbacks record
// the GUID and the nickname under the global lock and ask for an update;
// the message thread takes both in one go. The panel points the tab at a
// device and tells it of renamings.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

#include "DeviceFollower.h"

class DeviceTabFollower : public juce::ActionListener, public DeviceFollower {
public:
    // Library thread, or the attaching thread, under the global lock.
    void mount(ytar::vesk::reference<ytar::vesk::event_device> device) override;
    void unmount() override;
    void update_nickname() override;

    // Message thread.
    // Follows the bus's device of that GUID, or none when the bus has no
    // such device, takes what its mount recorded and reads the device.
    void setShownDeviceGuid(uint64_t guid, const ytar::vesk::reference<ytar::vesk::event_bus>& bus);
    virtual void readDevice() = 0;
    // Shows what the callbacks recorded last.
    virtual void updateContent() = 0;
    void handleAsyncUpdate() override { updateContent(); }
    // The general tab renamed the device: its nickname now, or "Unknown"
    // without a device, is shown.
    void actionListenerCallback(const juce::String& message) override;
    uint64_t getShownGuid() const { return m_shown.guid; }

protected:
    struct Shown {
        uint64_t guid = 0;  // 0: no device
        juce::String nickname;
    };

    // What the callbacks recorded last becomes what the tab shows: with a
    // device the tab is enabled and `info` reads "Nickname: ", the nickname,
    // `separator`, "Unique Id: " and the GUID in 16 hexadecimal digits;
    // without one it is disabled, `info` reads "Device not selected." and
    // `running` "Running info: n/a". True when a device is shown.
    // The texts of the device shrink their font to fit (cpl::setFittedText).
    bool showRecorded(juce::Component& tab, juce::Label& info, juce::Label& running, const char* separator);
    // The font height of the tabs' labels.
    static constexpr float kTextHeight = 15.0f;
    // The device attached and mounted now; empty when none.
    ytar::vesk::reference<ytar::vesk::event_device> mountedDevice() const;

    Shown m_shown;  // message thread

private:
    void takeRecorded();

    Shown m_recorded;  // under the global lock
};
