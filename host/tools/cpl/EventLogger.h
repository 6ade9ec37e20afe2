// The application-wide event log: any thread hands it a message, it stamps the
// message with the time of day and broadcasts it to the log views on the
// message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class EventLogger : public juce::DeletedAtShutdown, public juce::ActionBroadcaster {
public:
    EventLogger() = default;
    ~EventLogger() override;

    // Made once on first use; after its deletion at shutdown it is not made
    // again and yields none.
    JUCE_DECLARE_SINGLETON(EventLogger, true)

    // Broadcasts "[log event]" + time + " : " + message. Empty messages are
    // dropped, and so is every message once the logger is gone. Any thread.
    static void logMessage(const juce::String& message);

    // The entry as broadcast at the given local time.
    static juce::String formatEntry(const juce::Time& time, const juce::String& message);
    // "h:mm:ss am": 12-hour clock without a leading zero, no date.
    static juce::String formatTimeOfDay(const juce::Time& time);

    static constexpr const char* kMarker = "[log event]";
};
