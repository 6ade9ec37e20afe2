// The application's look-and-feel: the named colour scheme of 31 colours,
// computed from the defaults and copied into the framework's widget colours,
// and the flat, outlined drawing of the widgets the panel uses. Hooks of
// widgets the panel never makes (sliders, menu bars, bubbles, resizers) keep
// the framework's drawing.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class YTARLookAndFeel : public juce::LookAndFeel_V2 {
public:
    // The ids count in decimal-looking hexadecimal.
    enum ColourIds {
        TitleBar = 0x3000001,
        TitleBarButton = 0x3000002,
        WindowBackground = 0x3000003,
        PopupTitleBar = 0x3000004,
        PopupWindowBackground = 0x3000005,
        GlobalAreaBackground = 0x3000006,
        GlobalHeading = 0x3000007,
        GlobalTabArea = 0x3000008,
        GlobalTabButton = 0x3000009,
        DeviceAreaBackground = 0x3000010,
        DeviceHeading = 0x3000011,
        DevicesHeading = 0x3000012,
        DeviceTabArea = 0x3000013,
        DeviceTabButton = 0x3000014,
        DeviceBackground = 0x3000015,
        DeviceOutline = 0x3000016,
        PopupMenuBackground = 0x3000017,
        TextboxBackground = 0x3000018,
        TextboxOutline = 0x3000019,
        ComboBackground = 0x3000020,
        ComboOutline = 0x3000021,
        TextButton = 0x3000022,
        ToggleButton = 0x3000023,
        ListboxBackground = 0x3000024,
        ListboxOutline = 0x3000025,
        GroupOutline = 0x3000026,
        ToolTipBackground = 0x3000027,
        ToolTipOutline = 0x3000028,
        ToolTipText = 0x3000029,
        ProgressBarBackground = 0x3000030,
        ProgressBarForeground = 0x3000031,
    };

    // One scheme colour: its id, its name (settings key and dump name), its
    // shade in the blended mode and its stage in the generated-shades mode.
    struct SchemeColour {
        int id;
        const char* name;
        int blendShade;
        int generatedStage;
    };
    // In id order.
    static const std::vector<SchemeColour>& schemeColours();

    YTARLookAndFeel();

    // Whether the component draws with this look-and-feel, so that the
    // scheme's colours are there to find.
    static bool isInstalledOn(juce::Component& component) {
        return dynamic_cast<YTARLookAndFeel*>(&component.getLookAndFeel()) != nullptr;
    }

    void initColours();
    void setAppDefaultBlendedColours();
    void setAppDefaultShadedColours();
    void setAppDefaultSpecifiedColours();
    void stepShade(int steps);
    juce::Colour getAppDefaultColour(const juce::String& name) const;
    void dumpColours();

    // The shading every drawn widget shares: saturation raised with focus,
    // moved towards the contrasting colour while hovered or pressed.
    static juce::Colour createBaseColour(juce::Colour colour, bool hasKeyboardFocus, bool isMouseOver,
                                         bool isButtonDown);
    // Adds a closed outline of the rectangle, a quarter arc of radius
    // cornerSize at each corner chosen.
    static void createRoundedPath(juce::Path& path, float x, float y, float w, float h, float cornerSize,
                                  bool curveTopLeft, bool curveTopRight, bool curveBottomLeft,
                                  bool curveBottomRight);
    // A filled and outlined oblong; a negative corner size is half the
    // shorter side, and a corner is rounded only where neither side is flat.
    static void drawOblong(juce::Graphics& g, float x, float y, float w, float h, const juce::Colour& colour,
                           float outlineThickness, float cornerSize, bool flatOnLeft, bool flatOnRight,
                           bool flatOnTop, bool flatOnBottom, bool isEnabled, bool isMouseOver, bool isButtonDown);
    juce::TextLayout layoutTooltipText(const juce::String& text) const;

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool isMouseOver, bool isButtonDown) override;
    void drawTickBox(juce::Graphics& g, juce::Component& component, float x, float y, float w, float h,
                     bool ticked, bool isEnabled, bool isMouseOver, bool isButtonDown) override;
    void drawScrollbarButton(juce::Graphics& g, juce::ScrollBar& bar, int width, int height, int buttonDirection,
                             bool isScrollbarVertical, bool isMouseOver, bool isButtonDown) override;
    void drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height,
                       bool isScrollbarVertical, int thumbStartPosition, int thumbSize, bool isMouseOver,
                       bool isMouseDown) override;
    juce::ImageEffectFilter* getScrollbarEffect() override;
    void drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawPopupMenuBackground(juce::Graphics& g, int width, int height) override;
    juce::Font getPopupMenuFont() override;
    void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox& box) override;
    juce::Font getComboBoxFont(juce::ComboBox& box) override;
    juce::Rectangle<int> getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                          juce::Rectangle<int> parentArea) override;
    void drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height) override;
    void drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                    int titleSpaceX, int titleSpaceW, const juce::Image* icon,
                                    bool drawTitleTextOnLeft) override;
    juce::Button* createDocumentWindowButton(int buttonType) override;
    void positionDocumentWindowButtons(juce::DocumentWindow& window, int titleBarX, int titleBarY, int titleBarW,
                                       int titleBarH, juce::Button* minimiseButton, juce::Button* maximiseButton,
                                       juce::Button* closeButton, bool positionTitleBarButtonsOnLeft) override;
    void createTabButtonShape(juce::TabBarButton& button, juce::Path& path, bool isMouseOver,
                              bool isMouseDown) override;
    void fillTabButtonShape(juce::TabBarButton& button, juce::Graphics& g, const juce::Path& path,
                            bool isMouseOver, bool isMouseDown) override;
    void drawTabButtonText(juce::TabBarButton& button, juce::Graphics& g, bool isMouseOver,
                           bool isMouseDown) override;
    int getTabButtonOverlap(int tabDepth) override;
    void drawTabAreaBehindFrontButton(juce::TabbedButtonBar& bar, juce::Graphics& g, int w, int h) override;

private:
    void applyWidgetColours();

    bool m_grey = true;
    juce::Colour m_colour;

    JUCE_DECLARE_NON_COPYABLE(YTARLookAndFeel)
};
