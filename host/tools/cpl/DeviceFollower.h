// What the device row and the device tabs share as listeners of one device:
// attached to one device at a time, and gone from it before their own
// members, so that no library callback reaches a half-destroyed widget.
#pragma once

#include <juce_events/juce_events.h>

#include "ytar_vesk_pal.h"

class DeviceFollower : public ytar::vesk::device_listener, public juce::AsyncUpdater {
public:
    // Detached from the device followed before, attached (and so mounted)
    // to this one; nothing when it is the same. Not under the global lock.
    void follow(const ytar::vesk::reference<ytar::vesk::event_device>& device);
    // The device attached to, mounted or not; empty when none.
    ytar::vesk::reference<ytar::vesk::event_device> followedDevice() const;

protected:
    DeviceFollower() = default;
    ~DeviceFollower() override = default;

    // First thing in a follower's destructor: no callback runs on it from
    // here on, and none that was scheduled is delivered.
    void leaveDevice();

private:
    // Held from attach to detach: an unmounted listener stays listed.
    ytar::vesk::reference<ytar::vesk::event_device> m_attached;
};
