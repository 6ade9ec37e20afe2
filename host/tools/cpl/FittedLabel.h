// Labels that show a text from a device or the driver, whose length the
// panel does not choose: the font gives way before the text is cut.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace cpl {

// Whether the look-and-feel draws the label's whole text inside its box, at
// its font, on the lines the box holds and squeezed no further than the
// label allows.
bool drawsWhole(juce::Label& label);
// Sets the text, in the largest font up to `height` that draws it whole;
// never smaller than kSmallestFont, where a text still too long is cut.
void setFittedText(juce::Label& label, const juce::String& text, float height);

constexpr float kSmallestFont = 9.0f;

}  // namespace cpl
