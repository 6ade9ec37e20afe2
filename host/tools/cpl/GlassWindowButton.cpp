/*
 * Paints a title-bar button in three layers, each inside the one before: a rim, a coloured glass
 * sphere and the shape for the toggle state.
 */
#include "GlassWindowButton.h"

#include <algorithm>

GlassWindowButton::GlassWindowButton(const juce::String& name, juce::Colour colour, const juce::Path& normalShape,
                                     const juce::Path& toggledShape)
    : juce::Button(name), m_colour(colour), m_normalShape(normalShape), m_toggledShape(toggledShape) {}

void GlassWindowButton::paintButton(juce::Graphics& g, bool isMouseOver, bool isButtonDown) {
    // Pressing counts only while the mouse is over the button; a disabled idle one ends at 0.55 *
    // 0.5 = 0.275.
    float alpha = isMouseOver ? (isButtonDown ? 1.0f : 0.8f) : 0.55f;
    if (!isEnabled()) alpha *= 0.5f;

    const int w = getWidth();
    const int h = getHeight();
    float d = (float)std::min(w, h);
    const float offset = (float)std::abs(w - h) * 0.5f;
    float x = 0.05f * d;
    float y = offset + 0.05f * d;
    d *= 0.9f;

    // The sunken rim does not follow the button's alpha.
    g.setGradientFill(juce::ColourGradient(juce::Colours::white.withAlpha(0.6f), 0.0f, y + d,
                                           juce::Colours::black.withAlpha(0.6f), 0.0f, y, false));
    g.fillEllipse(x + 1.0f, y + 1.0f, d - 2.0f, d - 2.0f);

    // The sphere sits one pixel inside the rim's ellipse all round, which leaves a ring showing:
    // on a 20 by 20 button the ellipse is 16 across and the sphere 14.
    x += 2.0f;
    y += 2.0f;
    d -= 4.0f;
    juce::LookAndFeel_V2::drawGlassSphere(g, x, y, d, m_colour.withAlpha(alpha), 1.0f);

    const juce::Path& shape = getToggleState() ? m_toggledShape : m_normalShape;
    g.setColour(juce::Colours::black.withAlpha(0.6f * alpha));
    g.fillPath(shape, shape.getTransformToScaleToFit(x + 0.3f * d, y + 0.3f * d, 0.4f * d, 0.4f * d, true));
}
