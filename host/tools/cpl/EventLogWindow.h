// The window of the event log: one instance, made at start-up and kept
// hidden until asked for.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class EventLogComponent;

class EventLogWindow : public juce::DeletedAtShutdown, public juce::DialogWindow {
public:
    EventLogWindow();
    ~EventLogWindow() override;

    JUCE_DECLARE_SINGLETON(EventLogWindow, false)

    virtual void showWindow(bool show);
    void closeButtonPressed() override;
    void lookAndFeelChanged() override;

    EventLogComponent* getLogView() const;

    static constexpr int kEntryLimit = 40;
};
