// Watching the panel from inside its own process: answering its message
// boxes and taking pictures of its windows, for the tests, the start-up
// probe and its benchmark.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace cpl {

// Answers the framework's topmost modal box through its modal component
// manager; true and its message in *text when there was one.
bool answerModalBox(juce::String* text);
// Whether the framework's start-up splash still lies over the window.
bool splashShowing(const juce::Component& window);
// Writes what the component shows to a PNG file; false when it cannot.
bool writeSnapshot(juce::Component& component, const juce::File& file);

}  // namespace cpl
