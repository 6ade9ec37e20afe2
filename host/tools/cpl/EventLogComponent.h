// The log view: keeps the most recent entries as one text and shows them
// while its window is visible.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class EventLogComponent : public juce::Component, public juce::ActionListener {
public:
    explicit EventLogComponent(int limit);
    ~EventLogComponent() override;

    void lookAndFeelChanged() override;
    void resized() override;
    void actionListenerCallback(const juce::String& entry) override;

    // Puts the whole log into the text view while the view is showing.
    void updateText();

    static constexpr int kEntryLength = 94;

    const juce::String& getLog() const { return m_log; }
    int getCount() const { return m_count; }
    juce::TextEditor& getTextView() { return m_text; }

private:
    const int m_limit;
    juce::GroupComponent m_group;
    juce::TextEditor m_text;
    int m_count = 0;
    juce::String m_log;  // entries, each ended by "\r"

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(EventLogComponent)
};
