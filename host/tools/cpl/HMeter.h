// A horizontal level bar in four colour zones (green, yellow, orange, red)
// with a peak marker. Its zones and full scale are set in input units.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class HMeter : public juce::Component {
public:
    static constexpr int backgroundColourId = 0x2001900;

    HMeter();

    // The full-scale input value, the green, yellow and orange thresholds
    // in input units, and the pixels the bar falls per update. A range of 0
    // or less keeps the range the meter had.
    void setBarConfig(int range, int greenThreshold, int yellowThreshold, int orangeThreshold, int decay);
    void setValue(int value);
    // Clears the peak marker.
    void reset();
    // Fills the columns [from, to) over the full height, when from < to.
    void Part(juce::Graphics& g, int from, int to);

    int getValue() const { return m_value; }
    int getPeak() const { return m_peak; }

    void resized() override;
    void paint(juce::Graphics& g) override;

private:
    // The pixel column of an input value.
    int toPixels(int value) const;

    int m_value = 0;
    int m_greenEnd = 13;
    int m_greenThreshold = 0;
    int m_yellowEnd = 63;
    int m_yellowThreshold = 0;
    int m_orangeEnd = 130;
    int m_orangeThreshold = 0;
    // Never below 1: every pixel position divides by it.
    int m_range = 1;
    int m_peak = 0;
    int m_decay = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HMeter)
};
