// The control panel's main window; its content owns everything shown in it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class ContentComp;

class MainCplWindow : public juce::DocumentWindow {
public:
    MainCplWindow();
    ~MainCplWindow() override;

    void closeButtonPressed() override;

    ContentComp* getContent() const;

    static constexpr int kWidth = 700;
    static constexpr int kHeight = 640;
};
