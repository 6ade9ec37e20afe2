// The application's system object: the library's bus list, announcing each
// update to the window content with the action message "bus changed".
#pragma once

#include <juce_events/juce_events.h>

#include "ytar_vesk_pal.h"

class TheSystem : public ytar::vesk::system<ytar::vesk::event_bus>, public juce::ActionBroadcaster {
public:
    TheSystem() = default;
    ~TheSystem() override = default;

    // Updates every bus, then sends one "bus changed". On the library's
    // thread when the library reports a change; on the message thread once
    // at start-up.
    void update_buslist() override;

    static constexpr const char* kBusChanged = "bus changed";
};
