/*
 * Builds the main window around a ContentComp it owns; closing it quits the application.
 */
#include "MainCplWindow.h"

#include "ApplicationInfo.h"
#include "ContentComp.h"
#include "EventLogWindow.h"
#include "juce_YTARLookAndFeel.h"

MainCplWindow::MainCplWindow()
    : juce::DocumentWindow(cpl::kApplicationName, juce::Colours::white, juce::DocumentWindow::allButtons,
                           true) {
    setContentOwned(new ContentComp(), false);
    setBackgroundColour(findColour(YTARLookAndFeel::WindowBackground));
}

MainCplWindow::~MainCplWindow() {
    // Asks only for an existing log window, so that closing the panel does not create one just to
    // hide it.
    if (EventLogWindow* log = EventLogWindow::getInstanceWithoutCreating()) log->showWindow(false);
    clearContentComponent();
}

void MainCplWindow::closeButtonPressed() {
    juce::JUCEApplication::quit();
}

ContentComp* MainCplWindow::getContent() const {
    return dynamic_cast<ContentComp*>(getContentComponent());
}
