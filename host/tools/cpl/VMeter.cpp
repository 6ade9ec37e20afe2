/*
 * Turns linear peak values into a lit bar of segments that rises at once and falls slowly. Each
 * setPeak call is one tick of the animation: it ages the held peak, the clip light and the level,
 * then asks for a repaint of the rows that changed. Painting reads only that stored state, so the
 * speed of every decay is set by how often setPeak is called.
 */
#include "VMeter.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kBottom = 180;   // the row below the last segment
constexpr int kClipRows = 4;   // the clip strip, rows 0 to 3
constexpr int kFirstSegmentRow = 6;
constexpr int kClipFull = 80;

// Level 0 maps to row 180, just below the last segment, and level 86 to row 8.
int rowOf(int level) {
    return kBottom - 2 * level;
}

}  // namespace

// An opaque component must cover its whole area, so paint fills every row before it draws
// segments.
VMeter::VMeter() {
    setOpaque(true);
    setBufferedToImage(true);
}

// The scale is finer near the top: one segment, 2 levels, stands for 4 dB, then 2 dB, 1 dB and
// half a dB. A value of 2048 gives h = -12, so (-12 / 2) * 2 + 74 = 62.
int VMeter::linToPixel(int value) {
    if (value <= 0) return 0;
    // Half-decibel steps below full scale.
    const int h = (int)std::floor((double)(std::log10((float)value) - std::log10((float)kFullScale)) * 40.0 + 0.5);
    if (h < -72) return 0;
    if (h <= -36) return (h / 8) * 2 + 38;
    if (h <= -18) return (h / 4) * 2 + 56;
    if (h <= -6) return (h / 2) * 2 + 74;
    // Above full scale the meter stays at its top, and clips.
    return std::min(h * 2 + kTopLevel, kTopLevel);
}

void VMeter::setPeakHoldEnabled(bool enabled) {
    m_holdEnabled = enabled;
    repaint();
}

void VMeter::setPeak(int value) {
    const int oldLevel = m_level;
    const int oldClip = m_clip;
    const int oldHold = m_holdLevel;
    if (m_holdEnabled) {
        // Compares with the level of the previous call, so the hold follows a new peak one call
        // later. It then rests for 9 calls and sinks by one a call.
        if (m_level > m_holdLevel) {
            m_holdLevel = m_level;
            m_holdCountdown = 9;
        } else if (m_holdCountdown > 0) {
            --m_holdCountdown;
        } else if (m_holdLevel > 0) {
            --m_holdLevel;
        }
    }
    // From 80, less 2 a call, the strip stays fully red for 20 calls and fades over the next 20,
    // since paint divides by 40.
    m_clip = std::max(m_clip - 2, 0);
    const int p = linToPixel(value);
    m_level = std::max(p, std::max(m_level - 3, 0));
    if (p == kTopLevel) m_clip = kClipFull;

    if (m_clip != oldClip) repaint(0, 0, getWidth(), kClipRows);
    if (m_level != oldLevel)
        repaintRows(std::min(rowOf(oldLevel), rowOf(m_level)) - 2, std::max(rowOf(oldLevel), rowOf(m_level)) + 2);
    // The held stripe's 2 rows and the 2-row gaps either side of it.
    if (m_holdEnabled && m_holdLevel != oldHold) repaintRows(rowOf(oldHold) - 2, rowOf(m_holdLevel) + 3);
}

void VMeter::repaintRows(int from, int to) {
    repaint(0, std::min(from, to), getWidth(), std::abs(to - from) + 1);
}

void VMeter::fillStripes(juce::Graphics& g, int top, int bottom, int phase) const {
    // Row 6 has bit 1 set, so phase 0 starts at row 8. The fixed phase keeps segments in place
    // while the level moves.
    const int first = ((top >> 1) & 1) == phase ? top : top + 2;
    for (int y = first; y < bottom; y += 4) g.fillRect(0, y, getWidth(), std::min(2, bottom - y));
}

void VMeter::paint(juce::Graphics& g) {
    const bool specified = isColourSpecified(backgroundColourId) || getLookAndFeel().isColourSpecified(backgroundColourId);
    const juce::Colour background = specified ? findColour(backgroundColourId) : juce::Colours::black;
    const juce::Colour grey(80, 80, 80);
    const int w = getWidth();

    g.setColour(background);
    g.fillRect(0, kClipRows, w, kFirstSegmentRow - kClipRows);
    if (getHeight() > kBottom) g.fillRect(0, kBottom, w, getHeight() - kBottom);
    g.setColour(grey);
    g.fillRect(0, 0, w, kClipRows);
    g.setColour(juce::Colour(255, 0, 0).withAlpha(std::min((float)m_clip / 40.0f, 1.0f)));
    g.fillRect(0, 0, w, kClipRows);

    // The whole segment area first: rows that no stripe below covers (beside
    // an odd hold level) show the background, not the picture before.
    g.setColour(background);
    g.fillRect(0, kFirstSegmentRow, w, kBottom - kFirstSegmentRow);

    const int y = rowOf(m_level);
    g.setColour(grey);
    if (m_holdEnabled) {
        const int h = rowOf(m_holdLevel);
        fillStripes(g, kFirstSegmentRow, h - 2, 0);
        fillStripes(g, h + 4, h + 4 + (y - h), 0);
        g.setColour(juce::Colour(0, 255, 0));
        fillStripes(g, h, h + 2, 0);
    } else if (y > 8) {
        fillStripes(g, kFirstSegmentRow, y, 0);
    }
    // Drawn last, so a level above the held one covers the hold stripe.
    g.setColour(juce::Colour(0, 255, 0));
    fillStripes(g, y, kBottom, 0);
}
