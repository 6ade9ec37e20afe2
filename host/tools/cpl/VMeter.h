// A vertical segmented level meter with a clip strip and an optional peak
// hold. Drawn for a height of 180 pixels: the clip strip on rows 0 to 3, a
// gap on rows 4 and 5, and 2-pixel segments on rows 6 to 179.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class VMeter : public juce::Component {
public:
    // Black when nothing sets it.
    static constexpr int backgroundColourId = 0x2001900;
    // The level of full scale, the top of the meter.
    static constexpr int kTopLevel = 86;
    static constexpr int kFullScale = 4096;

    VMeter();

    // A linear peak value; 4096 is full scale and anything above it clips.
    void setPeak(int value);
    void setPeakHoldEnabled(bool enabled);
    // The lit height, in units of 2 pixels, for a linear value: 0 for
    // silence up to 86 for full scale and above.
    static int linToPixel(int value);

    int getLevel() const { return m_level; }
    int getClip() const { return m_clip; }
    int getHoldLevel() const { return m_holdLevel; }

    void paint(juce::Graphics& g) override;
    void resized() override {}

private:
    // 2-pixel bars every 4 rows over rows [top, bottom), starting at the
    // first row whose bit 1 is the phase.
    void fillStripes(juce::Graphics& g, int top, int bottom, int phase) const;
    void repaintRows(int from, int to);

    int m_level = 10;
    int m_clip = 0;
    bool m_holdEnabled = false;
    int m_holdLevel = 0;
    int m_holdCountdown = 10;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VMeter)
};
