/*
 * Keeps the log view in a single dialog that closing merely hides, so the view goes on collecting
 * entries in the meantime.
 */
#include "EventLogWindow.h"

#include "EventLogComponent.h"
#include "juce_YTARLookAndFeel.h"

JUCE_IMPLEMENT_SINGLETON(EventLogWindow)

EventLogWindow::EventLogWindow() : juce::DialogWindow("Event Log window", juce::Colours::white, false, true) {
    setContentOwned(new EventLogComponent(kEntryLimit), false);
    setResizable(false, false);
    setVisible(false);
    lookAndFeelChanged();
}

EventLogWindow::~EventLogWindow() {
    // Resets the singleton's pointer, which would otherwise still refer to the deleted window.
    clearSingletonInstance();
}

EventLogComponent* EventLogWindow::getLogView() const {
    return dynamic_cast<EventLogComponent*>(getContentComponent());
}

void EventLogWindow::showWindow(bool show) {
    centreWithSize(500, 590);
    setVisible(show);
    if (show) toFront(true);
    // Comes after setVisible() because updateText() does nothing unless the view is showing; this
    // brings in the entries that arrived while it was hidden.
    if (EventLogComponent* view = getLogView()) view->updateText();
}

void EventLogWindow::closeButtonPressed() {
    setVisible(false);
}

void EventLogWindow::lookAndFeelChanged() {
    juce::DialogWindow::lookAndFeelChanged();
    repaint();
    // The scheme's colours exist under the scheme's look-and-feel only; at
    // shutdown the framework's own comes back before this window goes.
    if (YTARLookAndFeel::isInstalledOn(*this))
        setBackgroundColour(findColour(YTARLookAndFeel::PopupWindowBackground));
}
