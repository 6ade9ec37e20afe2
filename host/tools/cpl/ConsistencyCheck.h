// The panel's internal consistency checks. A failed check is reported in the
// framework's assertion form and execution goes on: a release build keeps it,
// and no build stops in a debugger on it.
#pragma once

namespace cpl {

// Writes "JUCE Assertion failure in FILE, line LINE" to standard error and to
// the event log.
void reportCheckFailure(const char* file, int line);

}  // namespace cpl

#define CPL_CHECK(condition)                                      \
    do {                                                          \
        if (!(condition)) ::cpl::reportCheckFailure(__FILE__, __LINE__); \
    } while (false)

// Widgets are the message thread's alone; the library's thread only records
// what changed and asks for an update.
#define CPL_CHECK_MESSAGE_THREAD() CPL_CHECK(::juce::MessageManager::existsAndIsCurrentThread())
