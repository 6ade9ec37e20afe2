/*
 * Collects log entries in one string and mirrors it into a text editor. Each message from the
 * logger is cut to the part after the marker, appended with a closing "\r", and the oldest entry
 * goes once the limit is passed. The editor is written only while it is showing, so whoever brings
 * the view up must call updateText() to catch up, as EventLogWindow does.
 */
#include "EventLogComponent.h"

#include "EventLogger.h"
#include "juce_YTARLookAndFeel.h"

EventLogComponent::EventLogComponent(int limit)
    : m_limit(limit), m_group(juce::String(), "Log entries"), m_text(juce::String(), 0) {
    setOpaque(false);
    addAndMakeVisible(m_group);
    addAndMakeVisible(m_text);
    m_text.setFont(juce::Font(12.0f));
    m_text.setCaretVisible(false);
    m_text.setReadOnly(false);
    m_text.setMultiLine(true, true);
    m_text.setFont(juce::Font(juce::Font::getDefaultMonospacedFontName(), 13.0f, juce::Font::plain));
    if (EventLogger* logger = EventLogger::getInstance()) logger->addActionListener(this);
    lookAndFeelChanged();
}

EventLogComponent::~EventLogComponent() {
    // The logger may have gone first at shutdown.
    if (EventLogger* logger = EventLogger::getInstanceWithoutCreating())
        logger->removeActionListener(this);
}

void EventLogComponent::lookAndFeelChanged() {
    repaint();
    if (!YTARLookAndFeel::isInstalledOn(*this)) return;
    m_text.setTextToShowWhenEmpty("(no entries yet)", findColour(YTARLookAndFeel::PopupWindowBackground));
    m_text.setColour(juce::TextEditor::textColourId,
                     findColour(YTARLookAndFeel::ListboxBackground).contrasting(1.0f));
    m_group.setColour(juce::GroupComponent::textColourId,
                      findColour(YTARLookAndFeel::PopupWindowBackground).contrasting(1.0f));
}

void EventLogComponent::resized() {
    m_group.setBounds(5, 10, getWidth() - 10, getHeight() - 14);
    m_text.setBounds(18, 30, getWidth() - 36, getHeight() - 45);
}

void EventLogComponent::actionListenerCallback(const juce::String& entry) {
    const int marker = entry.indexOfIgnoreCase(EventLogger::kMarker);
    // A message without the marker gives an empty part, which still adds a line and counts as an
    // entry.
    const juce::String part =
        marker < 0 ? juce::String() : entry.substring(marker + (int)std::strlen(EventLogger::kMarker));
    m_log << part.substring(0, kEntryLength) << "\r";
    // With a limit of 3, the fourth entry raises the count to 4; the text up to the first "\r" is
    // dropped and the count returns to 3.
    if (++m_count > m_limit) {
        m_log = m_log.fromFirstOccurrenceOf("\r", false, false);
        --m_count;
    }
    updateText();
}

void EventLogComponent::updateText() {
    if (isShowing()) m_text.setText(m_log, juce::dontSendNotification);
}
