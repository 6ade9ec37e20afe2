// How the look-and-feel draws: flat, outlined shapes in the scheme colours.
#include <algorithm>

#include "ConsistencyCheck.h"
#include "GlassWindowButton.h"
#include "juce_YTARLookAndFeel.h"

namespace {

// The factor multiplies a colour's alpha, so applying it at several steps adds up: two steps leave
// a disabled widget at a quarter.
float alphaFor(bool isEnabled) {
    return isEnabled ? 1.0f : 0.5f;
}

juce::Path triangle(float x1, float y1, float x2, float y2, float x3, float y3) {
    juce::Path p;
    p.addTriangle(x1, y1, x2, y2, x3, y3);
    return p;
}

// The global tabs; every other tab is a device tab. The comparison is exact.
bool isGlobalTab(const juce::String& text) {
    return text == "Bus" || text == "WDM" || text == "DPC" || text == "Info";
}

}  // namespace

// A press takes precedence over hovering: it mixes in 40 percent of black or white, hovering 20
// percent. Most drawing code here passes the enabled state as the focus argument, so enabled
// widgets get the stronger saturation and disabled ones the weaker.
juce::Colour YTARLookAndFeel::createBaseColour(juce::Colour colour, bool hasKeyboardFocus, bool isMouseOver,
                                               bool isButtonDown) {
    const juce::Colour base = colour.withMultipliedSaturation(hasKeyboardFocus ? 1.3f : 0.9f);
    if (isButtonDown) return base.contrasting(0.4f);
    if (isMouseOver) return base.contrasting(0.2f);
    return base;
}

// Runs clockwise from the top left corner, and each arc continues the line before it. Arc angles
// count clockwise from twelve o'clock, so the top left corner goes from 1.5 pi to 2 pi. The radius
// should be at most half the shorter side, or the arcs of neighbouring corners overlap.
void YTARLookAndFeel::createRoundedPath(juce::Path& path, float x, float y, float w, float h, float c,
                                        bool curveTopLeft, bool curveTopRight, bool curveBottomLeft,
                                        bool curveBottomRight) {
    using juce::MathConstants;
    // addArc takes the box around the full ellipse, hence the diameter.
    const float c2 = 2.0f * c;
    if (curveTopLeft) {
        // Starts below the corner, where the arc begins; closing the path at the end draws the
        // left edge up to this point.
        path.startNewSubPath(x, y + c);
        path.addArc(x, y, c2, c2, MathConstants<float>::pi * 1.5f, MathConstants<float>::twoPi);
    } else {
        path.startNewSubPath(x, y);
    }
    if (curveTopRight) {
        path.lineTo(x + w - c, y);
        path.addArc(x + w - c2, y, c2, c2, 0.0f, MathConstants<float>::halfPi);
    } else {
        path.lineTo(x + w, y);
    }
    if (curveBottomRight) {
        path.lineTo(x + w, y + h - c);
        path.addArc(x + w - c2, y + h - c2, c2, c2, MathConstants<float>::halfPi, MathConstants<float>::pi);
    } else {
        path.lineTo(x + w, y + h);
    }
    if (curveBottomLeft) {
        path.lineTo(x + c, y + h);
        path.addArc(x, y + h - c2, c2, c2, MathConstants<float>::pi, MathConstants<float>::pi * 1.5f);
    } else {
        path.lineTo(x, y + h);
    }
    path.closeSubPath();
}

void YTARLookAndFeel::drawOblong(juce::Graphics& g, float x, float y, float w, float h, const juce::Colour& colour,
                                 float outlineThickness, float cornerSize, bool flatOnLeft, bool flatOnRight,
                                 bool flatOnTop, bool flatOnBottom, bool isEnabled, bool isMouseOver,
                                 bool isButtonDown) {
    // Nothing is drawn when the outline would fill the box. For a positive thickness this also
    // rejects an empty or negative size.
    if (outlineThickness >= w || outlineThickness >= h) return;
    // A box of 80 by 20 with a negative corner size gets a radius of 10, which makes both ends
    // half circles.
    const float c = cornerSize < 0.0f ? std::min(w, h) * 0.5f : cornerSize;
    juce::Path outline;
    // One flat side squares both of its corners, so joined buttons meet in a straight edge.
    createRoundedPath(outline, x, y, w, h, c, !(flatOnLeft || flatOnTop), !(flatOnRight || flatOnTop),
                      !(flatOnLeft || flatOnBottom), !(flatOnRight || flatOnBottom));
    const float a = alphaFor(isEnabled);
    g.setColour(createBaseColour(colour.withMultipliedAlpha(a), isEnabled, isMouseOver, isButtonDown));
    g.fillPath(outline);
    // darker(2.0f) divides each channel by 3, so 90 becomes 30 and the outline keeps the hue of
    // the fill.
    g.setColour(createBaseColour(colour.darker(2.0f).withMultipliedAlpha(a), isEnabled, isMouseOver, isButtonDown));
    g.strokePath(outline, juce::PathStrokeType(outlineThickness));
}

// The colour argument is ignored and the scheme's TextButton colour used instead, so a colour set
// on a single button has no effect here.
void YTARLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                           bool isMouseOver, bool isButtonDown) {
    const bool enabled = button.isEnabled();
    // The outline thickness also shows the state: thin when disabled, thick when hovered or
    // pressed.
    const float t = !enabled ? 1.4f : (isMouseOver || isButtonDown) ? 2.2f : 1.7f;
    // A stroke lies half outside its path, so a free side moves in by half the thickness to stay
    // within the button. A connected side moves in by only 0.1 to meet its neighbour.
    auto inset = [t](bool connected) { return connected ? 0.1f : t * 0.5f; };
    const float left = inset(button.isConnectedOnLeft());
    const float right = inset(button.isConnectedOnRight());
    const float top = inset(button.isConnectedOnTop());
    const float bottom = inset(button.isConnectedOnBottom());
    const float a = alphaFor(enabled);
    // Shading and alpha are applied here and again in drawOblong. The fill of a disabled button
    // that is not hovered or pressed therefore ends at 0.5 * 0.5 * 0.5 = 0.125 of its alpha, and
    // hovering counts twice.
    const juce::Colour c =
        createBaseColour(findColour(TextButton).withMultipliedAlpha(a), enabled, isMouseOver, isButtonDown)
            .withMultipliedAlpha(a);
    // With no connected side and a thickness of 1.7, a button 100 wide is drawn from 0.85 with a
    // width of 98.3.
    drawOblong(g, left, top, (float)button.getWidth() - left - right, (float)button.getHeight() - top - bottom, c,
               t, -1.0f, button.isConnectedOnLeft(), button.isConnectedOnRight(), button.isConnectedOnTop(),
               button.isConnectedOnBottom(), enabled, isMouseOver, isButtonDown);
}

void YTARLookAndFeel::drawTickBox(juce::Graphics& g, juce::Component& component, float x, float y, float w, float h,
                                  bool ticked, bool isEnabled, bool isMouseOver, bool isButtonDown) {
    // A name "~TEXT" shows TEXT in the box, and a ticked "~M" or "~S" is
    // filled in its own colour.
    const juce::String& name = component.getName();
    const bool labelled = name.startsWithChar('~');
    // Everything after the first "~" is the label, so "~M" gives "M".
    const juce::String label = name.fromFirstOccurrenceOf("~", false, false);
    const float a = alphaFor(isEnabled);
    const juce::Colour button = findColour(TextButton);

    juce::Path box;
    // The box lies one pixel left of and one below the given position, and two pixels smaller,
    // which leaves room for the 2-pixel outline.
    box.addRoundedRectangle(x - 1.0f, y + 1.0f, w - 2.0f, h - 2.0f, 3.0f);
    if (ticked && labelled) {
        if (label == "M")
            g.setColour(juce::Colours::mediumseagreen);
        else if (label == "S")
            g.setColour(juce::Colours::steelblue);
    } else {
        g.setColour(createBaseColour(button.withMultipliedAlpha(a), isEnabled, isMouseOver, isButtonDown));
    }
    g.fillPath(box);
    g.setColour(createBaseColour(button.darker(2.0f).withMultipliedAlpha(a), isEnabled, isMouseOver, isButtonDown));
    g.strokePath(box, juce::PathStrokeType(2.0f));

    // A labelled box shows its ticked state by its fill, so only a plain one gets the cross.
    if (ticked && !labelled) {
        // The cross in the box's own coordinates, whatever its position.
        juce::Path cross;
        cross.startNewSubPath(x + 4.0f, y + 6.0f);
        cross.lineTo(x + w - 4.0f, y + h - 4.0f);
        cross.startNewSubPath(x + w - 4.0f, y + 6.0f);
        cross.lineTo(x + 4.0f, y + h - 4.0f);
        // Hover and press are left out here, so the cross keeps its colour while the box under it
        // changes.
        g.setColour(createBaseColour(button.darker(2.0f).withMultipliedAlpha(a), isEnabled, false, false));
        g.strokePath(cross, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
    // The text takes the outline colour set above, because a labelled box never enters the branch
    // of the cross.
    if (labelled)
        g.drawText(label, juce::Rectangle<float>(x - 1.0f, y, w - 1.0f, h - 1.0f), juce::Justification::centred,
                   true);
}

// Direction 0 points up, 1 right, 2 down and anything else left. The corners are fractions of the
// button's size, so the arrow scales with it. Only a press changes its colour; hovering does not.
void YTARLookAndFeel::drawScrollbarButton(juce::Graphics& g, juce::ScrollBar& bar, int width, int height,
                                          int buttonDirection, bool, bool, bool isButtonDown) {
    const float w = (float)width;
    const float h = (float)height;
    juce::Path arrow;
    switch (buttonDirection) {
        case 0: arrow = triangle(0.5f * w, 0.2f * h, 0.1f * w, 0.7f * h, 0.9f * w, 0.7f * h); break;
        case 1: arrow = triangle(0.8f * w, 0.5f * h, 0.3f * w, 0.1f * h, 0.3f * w, 0.9f * h); break;
        case 2: arrow = triangle(0.5f * w, 0.8f * h, 0.1f * w, 0.3f * h, 0.9f * w, 0.3f * h); break;
        default: arrow = triangle(0.2f * w, 0.5f * h, 0.7f * w, 0.1f * h, 0.7f * w, 0.9f * h); break;
    }
    const juce::Colour thumb = bar.findColour(juce::ScrollBar::thumbColourId);
    g.setColour(isButtonDown ? thumb.contrasting(0.2f) : thumb);
    g.fillPath(arrow);
    g.setColour(juce::Colours::black.withAlpha(0.5f));
    g.strokePath(arrow, juce::PathStrokeType(0.5f));
}

// Paints from back to front: background, shaded slot, thumb, a shadow on the far half of the thumb
// and its outline. One set of gradients serves both orientations, because positions are measured
// across the bar's thickness.
void YTARLookAndFeel::drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height,
                                    bool isScrollbarVertical, int thumbStartPosition, int thumbSize, bool, bool) {
    g.fillAll(bar.findColour(juce::ScrollBar::backgroundColourId));

    // Bars at least 16 pixels thick leave a 1-pixel margin around the slot, and the thumb lies one
    // pixel further in. On a vertical bar 16 wide the slot is 14 wide and the thumb 12.
    const float s = std::min(width, height) >= 16 ? 1.0f : 0.0f;
    const float ti = s + 1.0f;
    const float fx = (float)x, fy = (float)y, fw = (float)width, fh = (float)height;
    const float p = (float)thumbStartPosition, n = (float)thumbSize;
    // Across the bar: its start and its thickness.
    const float across = isScrollbarVertical ? fx : fy;
    const float thickness = isScrollbarVertical ? fw : fh;
    // The gradient runs across the thickness: along x for a vertical bar and along y for a
    // horizontal one.
    auto along = [&](float from, float to, juce::Colour c1, juce::Colour c2) {
        return isScrollbarVertical ? juce::ColourGradient(c1, from, 0.0f, c2, to, 0.0f, false)
                                   : juce::ColourGradient(c1, 0.0f, from, c2, 0.0f, to, false);
    };

    juce::Path slot, thumb;
    if (isScrollbarVertical) {
        // A radius of half the slot's thickness gives round ends.
        slot.addRoundedRectangle(fx + s, fy + s, fw - 2 * s, fh - 2 * s, (fw - 2 * s) * 0.5f);
        // With no thumb to show, the path stays empty and the fills below paint nothing.
        if (thumbSize > 0)
            thumb.addRoundedRectangle(fx + ti, p + ti, fw - 2 * ti, n - 2 * ti, (fw - 2 * ti) * 0.5f);
    } else {
        slot.addRoundedRectangle(fx + s, fy + s, fw - 2 * s, fh - 2 * s, (fh - 2 * s) * 0.5f);
        if (thumbSize > 0)
            thumb.addRoundedRectangle(p + ti, fy + ti, n - 2 * ti, fh - 2 * ti, (fh - 2 * ti) * 0.5f);
    }

    const juce::Colour thumbColour = bar.findColour(juce::ScrollBar::thumbColourId);
    // The slot is the thumb colour darkened by 27 percent at the near edge, easing to 10 percent
    // at 0.7 of the thickness.
    g.setGradientFill(along(across, across + 0.7f * thickness,
                            thumbColour.overlaidWith(juce::Colours::black.withAlpha(0.27f)),
                            thumbColour.overlaidWith(juce::Colours::black.withAlpha(0.1f))));
    g.fillPath(slot);
    // A second pass darkens the far edge again, which makes the slot look hollow.
    g.setGradientFill(along(across + 0.6f * thickness, across + thickness, juce::Colours::transparentBlack,
                            juce::Colours::black.withAlpha(0.1f)));
    g.fillPath(slot);

    g.setColour(thumbColour);
    g.fillPath(thumb);
    {
        // The clip ends with this block; otherwise the outline below would be drawn on half of the
        // thumb only.
        juce::Graphics::ScopedSaveState saved(g);
        // The shadow gradient keeps its first colour before its starting point, so without the
        // clip the near half would be darkened too.
        const float middle = across + 0.5f * thickness;
        if (isScrollbarVertical)
            g.reduceClipRegion(juce::Rectangle<float>(middle, fy, fx + fw - middle, fh).getSmallestIntegerContainer());
        else
            g.reduceClipRegion(juce::Rectangle<float>(fx, middle, fw, fy + fh - middle).getSmallestIntegerContainer());
        g.setGradientFill(along(across + 0.6f * thickness, across + thickness, juce::Colours::black.withAlpha(0.05f),
                                juce::Colours::transparentBlack));
        g.fillPath(thumb);
    }
    g.setColour(juce::Colours::black.withAlpha(0.3f));
    g.strokePath(thumb, juce::PathStrokeType(0.4f));
}

// With no effect filter, the bar appears just as drawScrollbar paints it.
juce::ImageEffectFilter* YTARLookAndFeel::getScrollbarEffect() {
    return nullptr;
}

// A disabled editor has no outline. The thick focus outline is for editors that accept typing, so
// a read-only one keeps the thin outline even with focus.
void YTARLookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) {
    if (!editor.isEnabled()) return;
    if (editor.hasKeyboardFocus(true) && !editor.isReadOnly()) {
        g.setColour(editor.findColour(juce::TextEditor::focusedOutlineColourId));
        g.drawRect(0, 0, width, height, 2);
    } else {
        g.setColour(editor.findColour(juce::TextEditor::outlineColourId));
        g.drawRect(0, 0, width, height, 1);
    }
}

void YTARLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height) {
    const juce::Colour background = findColour(juce::PopupMenu::backgroundColourId);
    g.fillAll(background);
    // One row in three gets a faint blue tint, which gives the menu fine horizontal lines.
    g.setColour(background.overlaidWith(juce::Colours::lightblue.withAlpha(0.17f)));
    for (int y = 0; y < height; y += 3) g.fillRect(0, y, width, 1);
    // applyWidgetColours does not set the menu's text colour, so this border follows the
    // framework's value unless other code sets one.
    g.setColour(findColour(juce::PopupMenu::textColourId).withAlpha(0.6f));
    g.drawRect(0, 0, width, height, 1);
}

juce::Font YTARLookAndFeel::getPopupMenuFont() {
    return juce::Font(14.0f);
}

// Draws the box with its outline first, then the button over it, then the arrows if the box is
// enabled.
void YTARLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX,
                                   int buttonY, int buttonW, int buttonH, juce::ComboBox& box) {
    g.fillAll(box.findColour(juce::ComboBox::backgroundColourId));
    if (box.isEnabled() && box.hasKeyboardFocus(false)) {
        g.setColour(findColour(TextButton));
        g.drawRect(0, 0, width, height, 2);
    } else {
        g.setColour(box.findColour(juce::ComboBox::outlineColourId));
        g.drawRect(0, 0, width, height, 1);
    }

    const bool enabled = box.isEnabled();
    const float t = isButtonDown ? 1.2f : enabled ? 0.5f : 0.3f;
    // Hover and press are passed as false because drawOblong adds them; given here as well, they
    // would count twice.
    const juce::Colour c = createBaseColour(box.findColour(juce::ComboBox::buttonColourId), box.hasKeyboardFocus(true),
                                            false, false)
                               .darker(0.4f)
                               .withMultipliedAlpha(alphaFor(enabled));
    const float bx = (float)buttonX, by = (float)buttonY, bw = (float)buttonW, bh = (float)buttonH;
    // All four sides are flat, so the button has square corners and the corner size has no effect.
    drawOblong(g, bx + t, by + t, bw - t, bh - 2 * t, c, t, -1.0f, true, true, true, true, enabled,
               box.isMouseOver(true), isButtonDown);

    if (enabled) {
        // Maps fractions of the button to pixels: with a 20 by 20 button at (80, 0), the point
        // (0.5, 0.25) lies at (90, 5).
        auto at = [&](float fx, float fy) { return juce::Point<float>(bx + fx * bw, by + fy * bh); };
        juce::Path arrows;
        // One triangle points up and the other down, with a gap of a tenth of the height between
        // them.
        arrows.addTriangle(at(0.5f, 0.25f), at(0.7f, 0.45f), at(0.3f, 0.45f));
        arrows.addTriangle(at(0.5f, 0.75f), at(0.7f, 0.55f), at(0.3f, 0.55f));
        g.setColour(juce::Colours::black.withAlpha(0.6f));
        g.fillPath(arrows);
    }
}

juce::Font YTARLookAndFeel::getComboBoxFont(juce::ComboBox& box) {
    // A box 16 high gets a font of 13.6; from about 18 upwards the limit of 15 applies.
    return juce::Font(std::min(15.0f, 0.85f * (float)box.getHeight()));
}

// Measuring and drawing both use this layout, so the text fits the bounds computed for it. Lines
// wrap at 400 pixels; a change of font here changes the tooltip's size as well.
juce::TextLayout YTARLookAndFeel::layoutTooltipText(const juce::String& text) const {
    juce::AttributedString s;
    s.setJustification(juce::Justification::left);
    s.append(text, juce::Font(15.0f), findColour(juce::TooltipWindow::textColourId));
    juce::TextLayout layout;
    layout.createLayoutWithBalancedLineLengths(s, 400.0f);
    return layout;
}

// For a pointer at x 1500 in an area centred on 960, a tip 200 wide starts at 1500 - 212 = 1288.
// Near an edge the final step moves the tip back inside the area.
juce::Rectangle<int> YTARLookAndFeel::getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                                       juce::Rectangle<int> parentArea) {
    const juce::TextLayout layout = layoutTooltipText(tipText);
    // drawTooltip centres the text, so the extra 14 and 10 pixels become margins of about 7 at the
    // sides and 5 above and below.
    const int w = (int)(layout.getWidth() + 14.0f);
    const int h = (int)(layout.getHeight() + 10.0f);
    // Beside the pointer, on the side of the screen with more room.
    return juce::Rectangle<int>(screenPos.x > parentArea.getCentreX() ? screenPos.x - (w + 12) : screenPos.x + 24,
                                screenPos.y > parentArea.getCentreY() ? screenPos.y - (h + 6) : screenPos.y + 6, w, h)
        .constrainedWithin(parentArea);
}

void YTARLookAndFeel::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height) {
    g.fillAll(findColour(juce::TooltipWindow::backgroundColourId));
    g.setColour(findColour(juce::TooltipWindow::outlineColourId));
    g.drawRoundedRectangle(0.0f, 0.0f, (float)width, (float)height, 3.0f, 2.0f);
    const juce::TextLayout layout = layoutTooltipText(text);
    const juce::Rectangle<float> area(0.0f, 0.0f, (float)width, (float)height);
    layout.draw(g, area.withSizeKeepingCentre(layout.getWidth(), layout.getHeight()));
}

// Lays out icon and name as one block, centred or at the left, and keeps it within the title
// space.
void YTARLookAndFeel::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                                 int titleSpaceX, int titleSpaceW, const juce::Image* icon,
                                                 bool drawTitleTextOnLeft) {
    // The choice rests on the exact window name. The text equals VeskCplApplication::kName, so a
    // rename there has to be considered here too.
    const juce::Colour bar = findColour(window.getName() == "MUV X" ? TitleBar : PopupTitleBar);
    g.setColour(bar);
    g.fillRect(0, 0, w, h);

    const juce::Font font((float)h * 0.65f, juce::Font::bold);
    g.setFont(font);
    const int fontHeight = (int)font.getHeight();
    // An icon without height has no width to scale to: it is left out.
    const bool hasIcon = icon != nullptr && icon->getHeight() > 0;
    // The icon is scaled to the font height with 4 pixels added: at height 20 a 32 by 16 icon
    // takes 20 * 32 / 16 + 4 = 44.
    const int iconW = hasIcon ? fontHeight * icon->getWidth() / icon->getHeight() + 4 : 0;

    int titleW = std::min(titleSpaceW, font.getStringWidth(window.getName()) + iconW);
    // Centres on the whole bar, not on the title space, so the block can run into the buttons; the
    // next line pulls it back. In a bar 400 wide, a title of 100 starts at 150. If the space ends
    // at 210, it moves to 110.
    int titleX = drawTitleTextOnLeft ? titleSpaceX : std::max(titleSpaceX, (w - titleW) / 2);
    if (titleX + titleW > titleSpaceX + titleSpaceW) titleX = titleSpaceX + titleSpaceW - titleW;

    if (hasIcon) {
        g.setOpacity(window.isActiveWindow() ? 1.0f : 0.6f);
        g.drawImageWithin(*icon, titleX, (h - fontHeight) / 2, iconW, fontHeight, juce::RectanglePlacement::centred,
                          false);
        titleX += iconW;
        titleW -= iconW;
    }
    // Setting the colour also ends the icon's opacity, so the name is drawn at full strength in
    // inactive windows too.
    g.setColour(bar.contrasting(1.0f));
    g.drawText(window.getName(), titleX, 0, titleW, h, juce::Justification::centredLeft, true);
}

// The caller takes ownership of the new button. Each button gets two shapes, and only the maximise
// button has a different second one.
juce::Button* YTARLookAndFeel::createDocumentWindowButton(int buttonType) {
    juce::Path shape;
    switch (buttonType) {
        case juce::DocumentWindow::closeButton:
            shape.addLineSegment(juce::Line<float>(0.0f, 0.0f, 1.0f, 1.0f), 0.35f);
            shape.addLineSegment(juce::Line<float>(1.0f, 0.0f, 0.0f, 1.0f), 0.35f);
            return new ::GlassWindowButton("close", juce::Colour(0xffdd1100), shape, shape);
        case juce::DocumentWindow::minimiseButton:
            shape.addLineSegment(juce::Line<float>(0.0f, 0.5f, 1.0f, 0.5f), 0.25f);
            return new ::GlassWindowButton("minimise", juce::Colour(0xffaa8811), shape, shape);
        case juce::DocumentWindow::maximiseButton: {
            shape.addLineSegment(juce::Line<float>(0.5f, 0.0f, 0.5f, 1.0f), 0.25f);
            shape.addLineSegment(juce::Line<float>(0.0f, 0.5f, 1.0f, 0.5f), 0.25f);
            // Two overlapping windows in the 100 x 100 square: the front one
            // reaches its far corner, not beyond it.
            juce::Path windows;
            // The outline of the back window stops short at the corner that the front window
            // covers.
            windows.startNewSubPath(45.0f, 100.0f);
            windows.lineTo(0.0f, 100.0f);
            windows.lineTo(0.0f, 0.0f);
            windows.lineTo(100.0f, 0.0f);
            windows.lineTo(100.0f, 45.0f);
            windows.addRectangle(45.0f, 45.0f, 55.0f, 55.0f);
            juce::Path toggled;
            // Turns the lines into a filled area, because the button is given a shape and no line
            // thickness.
            juce::PathStrokeType(30.0f).createStrokedPath(toggled, windows);
            return new ::GlassWindowButton("maximise", juce::Colour(0xff119911), shape, toggled);
        }
        default:
            CPL_CHECK(false);
            // positionDocumentWindowButtons accepts null buttons, so an unknown type can go
            // without one.
            return nullptr;
    }
}

// Places the close button at the outer end and the others inwards from it. On the right, a bar 400
// wide and 24 high gives buttons 18 wide: close at 378, maximise at 356 and minimise at 338.
void YTARLookAndFeel::positionDocumentWindowButtons(juce::DocumentWindow&, int titleBarX, int titleBarY,
                                                    int titleBarW, int titleBarH, juce::Button* minimiseButton,
                                                    juce::Button* maximiseButton, juce::Button* closeButton,
                                                    bool positionTitleBarButtonsOnLeft) {
    const int bw = titleBarH - titleBarH / 4;
    const bool left = positionTitleBarButtonsOnLeft;
    int x = left ? titleBarX + 4 : titleBarX + titleBarW - bw - bw / 4;
    if (closeButton != nullptr) {
        closeButton->setBounds(x, titleBarY, bw, titleBarH);
        // On the right the close button has an extra gap of a quarter of its width, which sets it
        // apart from the other two.
        x += left ? bw : -(bw + bw / 4);
    }
    // After the swap the left side reads close, minimise, maximise.
    if (left) std::swap(minimiseButton, maximiseButton);
    // The position moves on only for a button that exists, so a missing one leaves no hole.
    if (maximiseButton != nullptr) {
        maximiseButton->setBounds(x, titleBarY, bw, titleBarH);
        x += left ? bw : -bw;
    }
    if (minimiseButton != nullptr) minimiseButton->setBounds(x, titleBarY, bw, titleBarH);
}

void YTARLookAndFeel::createTabButtonShape(juce::TabBarButton& button, juce::Path& path, bool, bool) {
    // Tabs are drawn along the top of a bar only.
    if (button.getTabbedButtonBar().getOrientation() != juce::TabbedButtonBar::TabsAtTop) {
        CPL_CHECK(false);
        // The path stays empty, so fillTabButtonShape has nothing to paint.
        return;
    }
    const juce::Rectangle<int> area = button.getActiveArea();
    // Leaves 6 pixels free at the left and at the bottom: an area of 80 by 30 gives a shape of 74
    // by 24. With no overlap between tabs, the left margin is what separates them.
    path.addRoundedRectangle(6.0f, 0.0f, (float)area.getWidth() - 6.0f, (float)area.getHeight() - 6.0f, 3.0f);
}

void YTARLookAndFeel::fillTabButtonShape(juce::TabBarButton& button, juce::Graphics& g, const juce::Path& path,
                                         bool isMouseOver, bool isMouseDown) {
    const bool enabled = button.isEnabled();
    // The caption decides between the two scheme colours, so renaming a tab can change its colour.
    const juce::Colour c =
        createBaseColour(findColour(isGlobalTab(button.getButtonText()) ? GlobalTabButton : DeviceTabButton), enabled,
                         isMouseOver, isMouseDown)
            .withMultipliedAlpha(alphaFor(enabled));
    g.setColour(button.isFrontTab() ? c.brighter(0.4f) : c);
    g.fillPath(path);
    // Taken from the colour before the front tab is brightened, so front and back tabs share one
    // outline. An enabled tab's outline has half the brightness of its fill colour; a disabled
    // one's keeps four fifths.
    g.setColour(c.darker(enabled ? 1.0f : 0.25f));
    g.strokePath(path, juce::PathStrokeType(2.0f));
}

void YTARLookAndFeel::drawTabButtonText(juce::TabBarButton& button, juce::Graphics& g, bool isMouseOver,
                                        bool isMouseDown) {
    CPL_CHECK(button.getTabbedButtonBar().getOrientation() == juce::TabbedButtonBar::TabsAtTop);
    const juce::Rectangle<int> area = button.getTextArea();
    const int w = area.getWidth();
    const int h = area.getHeight();
    juce::Font font((float)h * 0.5f);
    // The underline is the only sign of keyboard focus on a tab.
    font.setUnderline(button.hasKeyboardFocus(false));

    const float opacity = !button.isEnabled() ? 0.3f : (isMouseOver || isMouseDown) ? 1.0f : 0.8f;
    // Contrasts with the tab's own background colour, not with the scheme colour that
    // fillTabButtonShape paints.
    g.setColour(button.getTabBackgroundColour().contrasting(1.0f).withMultipliedAlpha(opacity));
    g.setFont(font);
    // Moves the text right and up, towards the middle of a shape that keeps clear of the left and
    // bottom edges.
    g.addTransform(juce::AffineTransform::translation((float)area.getX() + 3.0f, (float)area.getY() - 4.0f));
    // A text area 30 high allows two lines, and one below 24 a single line. Long captions are
    // squeezed to no less than 70 percent of their width before they are cut.
    g.drawFittedText(button.getButtonText().trim(), 0, 0, w, h, juce::Justification::centred, std::max(1, h / 12),
                     0.7f);
}

// Tabs stand side by side, so the front tab never covers part of its neighbour.
int YTARLookAndFeel::getTabButtonOverlap(int) {
    return 0;
}

// Left empty on purpose of the override: without it the framework would draw its own shading and
// line behind the front tab.
void YTARLookAndFeel::drawTabAreaBehindFrontButton(juce::TabbedButtonBar&, juce::Graphics&, int, int) {}
