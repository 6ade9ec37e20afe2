#include "DeviceFollower.h"

#include "Reattach.h"

using ytar::vesk::event_device;
using ytar::vesk::global_guard;
using ytar::vesk::reference;

void DeviceFollower::follow(const reference<event_device>& device) {
    const reference<event_device> previous = cpl::reattach(m_attached, device, this);
    // A removed device may go with this last reference, outside the lock.
}

reference<event_device> DeviceFollower::followedDevice() const {
    global_guard lock;
    return m_attached;
}

void DeviceFollower::leaveDevice() {
    follow(reference<event_device>());
    cancelPendingUpdate();
}
