/*
 * Attaches a panel to one bus at a time and turns mounts and unmounts into an update on the
 * message thread, where m_showing follows m_mounted.
 */
#include "BusPanel.h"

#include "Reattach.h"

using ytar::vesk::event_bus;
using ytar::vesk::global_guard;
using ytar::vesk::reference;

void BusPanel::show(const reference<event_bus>& bus) {
    const reference<event_bus> previous = cpl::reattach(m_attached, bus, this);
    // The old bus may go with this last reference, outside the lock.
}

reference<event_bus> BusPanel::shownBus() const {
    global_guard lock;
    return m_attached;
}

void BusPanel::leaveBus() {
    show(reference<event_bus>());
    // Comes after the detach, since an unmount during it would schedule another update.
    cancelPendingUpdate();
}

void BusPanel::mount(reference<event_bus> bus) {
    bus_listener::mount(bus);
    m_mounted = true;
    triggerAsyncUpdate();
}

void BusPanel::unmount() {
    bus_listener::unmount();
    m_mounted = false;
    triggerAsyncUpdate();
}

void BusPanel::handleAsyncUpdate() {
    global_guard lock;
    m_showing = m_mounted;
}
