#include "EventLogger.h"

JUCE_IMPLEMENT_SINGLETON(EventLogger)

namespace {
// Held while the logger is used or goes, so that no message uses it as it
// is deleted.
juce::CriticalSection loggerLock;
bool loggerDeleted = false;
}

EventLogger::~EventLogger() {
    const juce::ScopedLock lock(loggerLock);
    clearSingletonInstance();
    loggerDeleted = true;
}

void EventLogger::logMessage(const juce::String& message) {
    if (message.isEmpty()) return;
    // Deleting the logger takes the singleton's lock and then loggerLock, so
    // the logger is made before loggerLock is taken, never under it.
    {
        const juce::ScopedLock lock(loggerLock);
        if (loggerDeleted) return;
    }
    getInstance();
    const juce::ScopedLock lock(loggerLock);
    if (loggerDeleted) return;
    if (EventLogger* logger = getInstanceWithoutCreating())
        logger->sendActionMessage(formatEntry(juce::Time::getCurrentTime(), message));
}

juce::String EventLogger::formatEntry(const juce::Time& time, const juce::String& message) {
    return kMarker + formatTimeOfDay(time) + " : " + message;
}

juce::String EventLogger::formatTimeOfDay(const juce::Time& time) {
    const int hours = time.getHours();
    const int hour12 = hours % 12 == 0 ? 12 : hours % 12;
    return juce::String(hour12) + ":" + juce::String(time.getMinutes()).paddedLeft('0', 2) + ":" +
           juce::String(time.getSeconds()).paddedLeft('0', 2) + (hours < 12 ? " am" : " pm");
}
