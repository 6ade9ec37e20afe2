/*
 * Turns input values into pixel columns and draws them as a bar that rises at once and falls by a
 * fixed step per update. setBarConfig and resized convert the thresholds; setValue works on
 * m_value and m_peak, which are columns too, and has the changed span repainted.
 */
#include "HMeter.h"

#include <algorithm>

namespace {

const juce::Colour kGreen(0, 255, 0);
const juce::Colour kYellow(255, 255, 0);
const juce::Colour kOrange(255, 127, 0);
const juce::Colour kRed(255, 0, 0);

}  // namespace

HMeter::HMeter() {
    setOpaque(true);
    setColour(backgroundColourId, juce::Colours::white);
}

void HMeter::setBarConfig(int range, int greenThreshold, int yellowThreshold, int orangeThreshold, int decay) {
    if (range > 0) m_range = range;
    m_greenThreshold = greenThreshold;
    m_yellowThreshold = yellowThreshold;
    m_orangeThreshold = orangeThreshold;
    m_decay = decay;
    resized();
    repaint();
}

// With a range of 200 and a width of 100, the value 50 gives column 25; fractions are dropped.
int HMeter::toPixels(int value) const {
    // Wide enough for any input value times any width.
    return (int)((juce::int64)value * getWidth() / m_range);
}

void HMeter::resized() {
    m_greenEnd = toPixels(m_greenThreshold);
    m_yellowEnd = toPixels(m_yellowThreshold);
    m_orangeEnd = toPixels(m_orangeThreshold);
}

void HMeter::setValue(int value) {
    const int p = toPixels(std::min(value, m_range));
    if (p > m_peak) m_peak = p;
    const int decayed = m_value > m_decay ? m_value - m_decay : 0;
    // From 60 with a decay of 5, a new column of 40 gives 55, and one of 80 gives 80.
    const int next = std::max(decayed, p);
    if (next == m_value) return;
    // One column wider on each side, since a peak marker can sit in the column just past the bar's
    // end.
    const int from = std::min(m_value, next) - 1;
    const int to = std::max(m_value, next) + 1;
    m_value = next;
    repaint(from, 0, to - from, getHeight());
}

void HMeter::reset() {
    m_peak = 0;
    repaint();
}

void HMeter::Part(juce::Graphics& g, int from, int to) {
    if (from < to) g.fillRect(from, 0, to - from, getHeight());
}

void HMeter::paint(juce::Graphics& g) {
    const int w = getWidth();
    const int v = m_value;
    int b = 0;  // where the coloured part ends
    auto zone = [&](bool lit, const juce::Colour& colour, int from, int end) {
        if (!lit) return;
        // Each lit zone moves b on: with ends at 13, 63 and 130, a bar of 70 paints 0 to 13, 13 to
        // 63 and 63 to 70, and leaves b at 70.
        b = std::min(v, end);
        g.setColour(colour);
        Part(g, from, b);
    };
    zone(v > 0, kGreen, 0, m_greenEnd);
    zone(v > m_greenEnd, kYellow, m_greenEnd, m_yellowEnd);
    zone(v >= m_yellowEnd, kOrange, m_yellowEnd, m_orangeEnd);
    zone(v >= m_orangeEnd, kRed, m_orangeEnd, w + 1);
    if (b >= w - 1) return;

    g.setColour(findColour(backgroundColourId));
    Part(g, b, w);
    if (m_peak != 0 && m_peak >= b) {
        g.setColour(m_peak > m_orangeEnd   ? kRed
                    : m_peak > m_yellowEnd ? kOrange
                    : m_peak > m_greenEnd  ? kYellow
                                           : kGreen);
        Part(g, m_peak, m_peak + 1);
    }
}
