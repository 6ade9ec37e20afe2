// What a device tab follows of its device: the library's callbacks record
// the GUID and the nickname under the global lock and ask for an update;
// the message thread takes both in one go.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

#include "DeviceFollower.h"

class DeviceTabFollower : public DeviceFollower {
public:
    // Library thread, or the attaching thread, under the global lock.
    void mount(ytar::vesk::reference<ytar::vesk::event_device> device) override;
    void unmount() override;
    void update_nickname() override;

protected:
    struct Shown {
        uint64_t guid = 0;  // 0: no device
        juce::String nickname;
    };

    // Follows the bus's device of that GUID, or none when the bus has no
    // such device, and takes what its mount recorded. Message thread.
    void followGuid(uint64_t guid, const ytar::vesk::reference<ytar::vesk::event_bus>& bus);
    // What the callbacks recorded last becomes what the tab shows.
    void takeRecorded();
    // The general tab renamed the device: its nickname now, or "Unknown"
    // without a device.
    void recordRenaming();
    // The device attached and mounted now; empty when none.
    ytar::vesk::reference<ytar::vesk::event_device> mountedDevice() const;

    Shown m_shown;  // message thread

private:
    Shown m_recorded;  // under the global lock
};
