/*
 * Keeps a tab's GUID and nickname in two copies: m_recorded, written under the global lock, and
 * m_shown, used on the message thread. takeRecorded() is the one step between them, reached
 * through showRecorded() when the tab refreshes its content and directly when the panel picks
 * another device.
 */
#include "DeviceTabFollower.h"

#include "ConsistencyCheck.h"
#include "DeviceListComponent.h"
#include "DeviceValues.h"
#include "FittedLabel.h"

using ytar::vesk::event_bus;
using ytar::vesk::event_device;
using ytar::vesk::global_guard;
using ytar::vesk::reference;

void DeviceTabFollower::mount(reference<event_device> device) {
    device_listener::mount(device);
    if (!m_event_device) return;
    m_recorded.guid = m_event_device->guid();
    update_nickname();
}

void DeviceTabFollower::unmount() {
    device_listener::unmount();
    // GUID 0 makes the next showRecorded() disable the tab.
    m_recorded = {};
    triggerAsyncUpdate();
}

void DeviceTabFollower::update_nickname() {
    if (!m_event_device) return;
    m_recorded.nickname = cpl::DeviceValues::of(*m_event_device).nickname;
    triggerAsyncUpdate();
}

void DeviceTabFollower::setShownDeviceGuid(uint64_t guid, const reference<event_bus>& bus) {
    CPL_CHECK_MESSAGE_THREAD();
    reference<event_device> device;
    {
        global_guard lock;
        if (bus) device = bus->find(guid);
    }
    follow(device);
    // The new device's values are taken at once, without waiting for the pending update, because
    // readDevice() may test m_shown.guid.
    takeRecorded();
    readDevice();
}

void DeviceTabFollower::takeRecorded() {
    global_guard lock;
    m_shown = m_recorded;
}

bool DeviceTabFollower::showRecorded(juce::Component& tab, juce::Label& info, juce::Label& running,
                                     const char* separator) {
    CPL_CHECK_MESSAGE_THREAD();
    takeRecorded();
    if (m_shown.guid != 0) {
        tab.setEnabled(true);
        // Each 32-bit half is padded to eight digits: GUID 0x1234 reads 0000000000001234.
        cpl::setFittedText(info,
                           "Nickname: " + m_shown.nickname + separator + "Unique Id: " +
                               juce::String::formatted("%08X%08X", uint32_t(m_shown.guid >> 32), uint32_t(m_shown.guid)),
                           kTextHeight);
        return true;
    }
    cpl::setFittedText(info, "Device not selected.", kTextHeight);
    cpl::setFittedText(running, "Running info: n/a", kTextHeight);
    tab.setEnabled(false);
    return false;
}

void DeviceTabFollower::actionListenerCallback(const juce::String& message) {
    if (message != DeviceListComponent::kNicknameChanged) return;
    {
        global_guard lock;
        m_recorded.nickname = m_event_device ? cpl::DeviceValues::of(*m_event_device).nickname : "Unknown";
    }
    updateContent();
}

reference<event_device> DeviceTabFollower::mountedDevice() const {
    // The reference is copied under the lock, because the library's callbacks can change the
    // member meanwhile.
    global_guard lock;
    return m_event_device;
}
