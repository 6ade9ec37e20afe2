/*
 * Turns the place of a failed check into one line of text for two outputs, then returns to the
 * caller.
 */
#include "ConsistencyCheck.h"

#include <cstdio>

#include "EventLogger.h"

namespace cpl {

void reportCheckFailure(const char* file, int line) {
    // Without a slash the whole path is the name.
    const char* name = file;
    for (const char* p = file; *p != '\0'; ++p)
        if (*p == '/') name = p + 1;
    std::fprintf(stderr, "JUCE Assertion failure in %s, line %d\n", name, line);
    EventLogger::logMessage(juce::String("JUCE Assertion failure in ") + name + ", line " +
                            juce::String(line));
}

}  // namespace cpl
