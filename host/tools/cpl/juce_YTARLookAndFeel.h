// The application's look-and-feel: the named colour scheme of 31 colours,
// computed from the defaults and copied into the framework's widget colours.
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

private:
    void applyWidgetColours();

    bool m_grey = true;
    juce::Colour m_colour;

    JUCE_DECLARE_NON_COPYABLE(YTARLookAndFeel)
};
