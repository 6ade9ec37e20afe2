#include "DeviceTabFollower.h"

#include "DeviceValues.h"

using ytar::vesk::event_bus;
using ytar::vesk::event_device;
using ytar::vesk::global_guard;
using ytar::vesk::reference;

void DeviceTabFollower::mount(reference<event_device> device) {
    device_listener::mount(device);
    if (!m_event_device) return;
    m_recorded.guid = m_event_device->m_cache[0].info.guid64;
    update_nickname();
}

void DeviceTabFollower::unmount() {
    device_listener::unmount();
    m_recorded = {};
    triggerAsyncUpdate();
}

void DeviceTabFollower::update_nickname() {
    if (!m_event_device) return;
    m_recorded.nickname = cpl::DeviceValues::of(*m_event_device).nickname;
    triggerAsyncUpdate();
}

void DeviceTabFollower::followGuid(uint64_t guid, const reference<event_bus>& bus) {
    reference<event_device> device;
    {
        global_guard lock;
        if (bus) device = bus->find(guid);
    }
    follow(device);
    takeRecorded();
}

void DeviceTabFollower::takeRecorded() {
    global_guard lock;
    m_shown = m_recorded;
}

void DeviceTabFollower::recordRenaming() {
    global_guard lock;
    m_recorded.nickname = m_event_device ? cpl::DeviceValues::of(*m_event_device).nickname : "Unknown";
}

reference<event_device> DeviceTabFollower::mountedDevice() const {
    global_guard lock;
    return m_event_device;
}
