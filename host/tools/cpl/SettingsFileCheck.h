// Why a settings file (the bundle's cpl.defs, the user's MUVVESK.settings)
// was not read, for the event log: the panel goes on with the built-in
// values, and the user learns which file to mend.
#pragma once

#include <juce_core/juce_core.h>

namespace cpl {

// What keeps the file from reading as settings, in words; empty when it
// does, or when there is no such file (the built-in values then serve, as
// meant).
juce::String settingsFileProblem(const juce::File& file);
// Logs "Settings file NAME ignored: " and the problem, when there is one.
void logIgnoredSettingsFile(const juce::File& file);

}  // namespace cpl
