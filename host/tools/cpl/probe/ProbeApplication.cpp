// The MUV X panel as a user starts it, watched from inside: it answers
// every message box (printing "box: " and its text), prints "shown" once
// the main window shows a bus, optionally writes a screenshot of the main
// window (--screenshot FILE, after the framework's start-up splash), and
// quits: at once, or as a user closes the window after --stay MS more
// milliseconds, printing "closing" first. For the start-up and quit
// benchmarks and scripts/run.sh --screenshot.
#include <iostream>

#include "BusWindow.h"
#include "ContentComp.h"
#include "DeviceWindow.h"
#include "MainCplWindow.h"
#include "PanelWatch.h"
#include "VeskCplApplication.h"

namespace {

class ProbeApplication : public VeskCplApplication, private juce::Timer {
public:
    void initialise(const juce::String& commandLine) override {
        const juce::StringArray args = juce::StringArray::fromTokens(commandLine, true);
        const int at = args.indexOf("--screenshot");
        if (at >= 0) m_screenshot = juce::File::getCurrentWorkingDirectory().getChildFile(args[at + 1].unquoted());
        const int stay = args.indexOf("--stay");
        if (stay >= 0) m_stayMs = juce::jmax(0, args[stay + 1].getIntValue());
        startTimer(1);  // also answers the boxes that start-up shows
        VeskCplApplication::initialise(commandLine);
    }

private:
    void timerCallback() override {
        juce::String box;
        if (cpl::answerModalBox(&box)) {
            std::cout << "box: " << box << std::endl;
            return;
        }
        MainCplWindow* window = getMainWindow();
        if (window == nullptr) return;  // still starting
        ContentComp* content = window->getContent();
        if (content->getBusWindow() == nullptr) {  // start-up failed
            quit();
            return;
        }
        if (!m_shown) {
            if (!window->isShowing() || !content->getBusWindow()->isShowingBus() ||
                !content->getDeviceWindow()->isShowingBus())
                return;
            std::cout << "shown" << std::endl;
            m_shown = true;
            m_shownAt = juce::Time::getMillisecondCounter();
        }
        if (m_screenshot != juce::File()) {
            if (cpl::splashShowing(*window)) return;
            if (cpl::writeSnapshot(*window, m_screenshot))
                std::cout << "screenshot: " << m_screenshot.getFullPathName() << std::endl;
            m_screenshot = juce::File();
        }
        if (m_stayMs < 0) {
            quit();
            return;
        }
        if (juce::Time::getMillisecondCounter() - m_shownAt < juce::uint32(m_stayMs)) return;
        stopTimer();
        std::cout << "closing" << std::endl;
        window->closeButtonPressed();
    }

    juce::File m_screenshot;
    bool m_shown = false;
    juce::uint32 m_shownAt = 0;
    int m_stayMs = -1;  // quit at once
};

}  // namespace

START_JUCE_APPLICATION(ProbeApplication)
