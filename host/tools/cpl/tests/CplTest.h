// What the panel's tests share: the framework's message loop, a fresh
// machine root with the application bundle in it, and the settings as
// start-up makes them.
#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cpl::testing {

// Runs the message loop until pred holds; false when it does not within the
// bound, which only keeps a broken build from hanging.
bool dispatchUntil(const std::function<bool()>& pred, int boundMs = 60000);
// Runs the message loop until every message posted so far is handled.
void dispatchPending();

// A temporary machine root holding /Applications/MUV X.app with the built
// resources; removed when the object goes.
class TestMachine {
public:
    // In a fresh folder, or in the given root (left in place).
    explicit TestMachine(const std::string& root = {});
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    const std::string& root() const { return m_root; }
    juce::File resources() const;
    // Replaces cpl.defs with the text given.
    void writeDefaults(const juce::String& text) const;
    // The built-in defaults written afresh, as start-up writes them, over
    // the defaults file of this machine.
    void resetSettings() const;

private:
    std::string m_root;
    bool m_owned = false;
};

// Answers the framework's modal boxes as they open, through its modal
// component manager, and keeps their texts; a firmware worker's progress
// window is left to its worker.
class ModalBoxes : private juce::Timer {
public:
    ModalBoxes() { startTimer(5); }
    ~ModalBoxes() override { stopTimer(); }
    // The message of each box answered, in order.
    std::vector<std::string> texts;
    // Called with each box before it is answered.
    std::function<void(juce::Component&)> onBox;

private:
    void timerCallback() override;
};

// A test of windows: it needs an X server (scripts/test.sh runs these under
// xvfb-run).
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no X display: run GUI tests under xvfb-run";
    }
};

// Writes what the component shows to build/screenshots/NAME.png, once the
// framework's start-up splash over it has gone; the file written.
juce::File writeScreenshot(juce::Component& component, const juce::String& name);

// Whether the label draws its whole text: laid out as the look-and-feel
// draws a label (its font, border, justification, lines and squeeze), no
// character is dropped for an ellipsis and none falls outside its box.
::testing::AssertionResult showsWhole(juce::Label& label);
// The framework's top-level windows that the X server shows, from the
// bottom of its stack to the top, once it has done what the framework asked.
std::vector<juce::Component*> windowsOnScreen();
// The framework's top-level windows shown when it is made, watched on an X
// connection of its own from then on; its waits may run on any thread.
class ShownWindowsWatch {
public:
    ShownWindowsWatch();  // on the message thread
    ~ShownWindowsWatch();
    ShownWindowsWatch(const ShownWindowsWatch&) = delete;
    ShownWindowsWatch& operator=(const ShownWindowsWatch&) = delete;

    size_t watched() const { return m_watched; }
    // Until the server shows none of them (each unmapped or destroyed);
    // false when that does not happen within the bound, which only keeps a
    // broken build from hanging.
    bool waitUntilNoneShown(int boundMs = 60000);

private:
    struct Connection;
    std::unique_ptr<Connection> m_connection;
    size_t m_watched = 0;
};
// Writes what the X server shows in the area (screen coordinates) to
// build/screenshots/NAME.png; the file written.
juce::File writeScreenCapture(const juce::Rectangle<int>& area, const juce::String& name);

// The entries the event log broadcasts, in order, as they arrive.
class LogRecorder : public juce::ActionListener {
public:
    LogRecorder();
    ~LogRecorder() override;
    void actionListenerCallback(const juce::String& entry) override { entries.add(entry); }
    // The messages, without the marker and the time.
    juce::StringArray messages() const;

    juce::StringArray entries;
};

}  // namespace cpl::testing
