#include "FittedLabel.h"

namespace cpl {

bool drawsWhole(juce::Label& label) {
    const juce::String text = label.getText();
    if (text.trim().isEmpty()) return true;
    juce::LookAndFeel& look = label.getLookAndFeel();
    const juce::Font font = look.getLabelFont(label);
    const juce::Rectangle<float> area =
        look.getLabelBorderSize(label).subtractedFrom(label.getLocalBounds()).toFloat();
    // As the look-and-feel lays a label out: as many lines as the box holds.
    const int lines = juce::jmax(1, int(area.getHeight() / font.getHeight()));
    juce::GlyphArrangement glyphs;
    glyphs.addFittedText(font, text, area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                         label.getJustificationType(), lines, label.getMinimumHorizontalScale());
    // A text cut short ends in an ellipsis in place of its last characters.
    int drawn = 0;
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i) drawn += glyphs.getGlyph(i).isWhitespace() ? 0 : 1;
    const int wanted = text.removeCharacters(" \t\r\n").length();
    return drawn == wanted && area.expanded(1.0f).contains(glyphs.getBoundingBox(0, -1, true));
}

void setFittedText(juce::Label& label, const juce::String& text, float height) {
    label.setText(text, juce::dontSendNotification);
    for (float h = height;; h -= 0.5f) {
        label.setFont(label.getFont().withHeight(h));
        if (h <= kSmallestFont || drawsWhole(label)) return;
    }
}

}  // namespace cpl
