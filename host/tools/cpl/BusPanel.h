// What the bus and device panels share as listeners of the bus they show:
// attached to one bus at a time, and gone from it before their own members.
#pragma once

#include <juce_events/juce_events.h>

#include "ytar_vesk_pal.h"

class BusPanel : public ytar::vesk::bus_listener, public juce::AsyncUpdater {
public:
    // Shows this bus: detached from the bus shown before, attached to this
    // one (nothing when it is the same). Not under the global lock, unless
    // the caller holds the bus shown before for longer: the old bus may go
    // with the panel's reference.
    void show(const ytar::vesk::reference<ytar::vesk::event_bus>& bus);
    // The bus the panel is attached to, empty when none.
    ytar::vesk::reference<ytar::vesk::event_bus> shownBus() const;

    // Library thread, or the attaching thread, under the global lock: note
    // the change and leave the widgets to the update.
    void mount(ytar::vesk::reference<ytar::vesk::event_bus> bus) override;
    void unmount() override;
    // Message thread.
    void handleAsyncUpdate() override;
    // Whether the panel shows a mounted bus, as of its last update.
    bool isShowingBus() const { return m_showing; }

protected:
    BusPanel() = default;
    ~BusPanel() override = default;

    // First thing in a panel's destructor: no callback runs on it from here
    // on, and none that was scheduled is delivered.
    void leaveBus();

private:
    // Held from attach to detach, mounted or not, so that the panel can be
    // taken out of that bus's listeners again.
    ytar::vesk::reference<ytar::vesk::event_bus> m_attached;
    bool m_mounted = false;  // under the global lock
    bool m_showing = false;  // message thread
};
