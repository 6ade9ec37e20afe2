/*
 * Runs the panel application on a test machine and checks its main window, event log, settings
 * files and colour reload from the outside. The settings live in files under the machine's root: a
 * test writes them before the panel starts or between key presses, and reads back what the panel
 * saved once it has stopped. The machine outlives a stop, so a second start in the same test finds
 * the files the first run left. Log lines arrive through the message loop, so they are awaited
 * with dispatchUntil, while resizes and key presses are checked as soon as the call returns.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "EventLogComponent.h"
#include "DeviceWindow.h"
#include "EventLogWindow.h"
#include "PanelTest.h"

using cpl::testing::dispatchPending;
using cpl::testing::dispatchUntil;

namespace {

class MainWindow : public cpl::testing::PanelTest {
protected:
    // A machine that already runs is kept. That lets a test call startMachine first to write
    // settings the panel will read as it starts, or start the panel again on the files of its last
    // run.
    void start() {
        if (!started) startMachine(2);
        startPanel();
        dispatchPending();
    }
    void stop() { stopPanel(); }
    // Asks the application for its own options, so the tests look at the very file the panel reads
    // and writes.
    juce::File userSettings() const { return VeskCplApplication::userSettingsOptions().getDefaultFile(); }
};

}  // namespace

TEST_F(MainWindow, OpensCentredAtItsFixedSizeAndStartsTheLog) {
    start();
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().getName(), "MUV X");
    EXPECT_EQ(window().getWidth(), 700);
    EXPECT_EQ(window().getHeight(), 640);
    EXPECT_FALSE(window().isResizable());
    const juce::Rectangle<int> screen =
        juce::Desktop::getInstance().getDisplays().getDisplayForRect(window().getScreenBounds())->userArea;
    EXPECT_EQ(window().getBounds().getCentre(), screen.getCentre());
    EXPECT_EQ(window().getBackgroundColour(), window().findColour(YTARLookAndFeel::WindowBackground));

    EventLogWindow* log = EventLogWindow::getInstanceWithoutCreating();
    ASSERT_NE(log, nullptr);
    EXPECT_FALSE(log->isVisible());
    // The entry has to be in the log before the view is checked for being empty, or the emptiness
    // would prove nothing about hidden windows.
    ASSERT_TRUE(dispatchUntil([&] { return log->getLogView()->getLog().contains("Event log started."); }));
    // Entries gathered while hidden all show when the window opens.
    EXPECT_TRUE(log->getLogView()->getTextView().isEmpty());
    log->showWindow(true);
    EXPECT_TRUE(log->getLogView()->getTextView().getText().contains("Event log started."));
    EXPECT_EQ(log->getWidth(), 500);
    cpl::testing::writeScreenshot(*log, "event-log");
    log->closeButtonPressed();
    EXPECT_FALSE(log->isVisible());
}

TEST_F(MainWindow, PositionIsSavedWithTheFixedSizeAndRestoredAtTheNextStart) {
    start();
    window().setTopLeftPosition(120, 80);
    stop();
    std::unique_ptr<juce::XmlElement> saved = juce::parseXML(userSettings());
    ASSERT_NE(saved, nullptr) << userSettings().getFullPathName();
    // The file must lie under the machine's root, so that a run leaves the real user's settings
    // alone.
    EXPECT_TRUE(userSettings().getFullPathName().startsWith(juce::String(machine->root())));
    // The value reads x, y, width, height: moved to 120, 80 with the size still 700 by 640.
    EXPECT_EQ(saved->getChildByAttribute("name", "mainWindowPos")->getStringAttribute("val"), "120 80 700 640");

    start();
    EXPECT_EQ(window().getBounds(), juce::Rectangle<int>(120, 80, 700, 640));
}

// Closing the library may take long on a busy machine: the windows leave
// the screen before it, and nothing is lost after.
TEST_F(MainWindow, QuittingTakesEveryWindowOffTheScreenBeforeTheLibraryCloses) {
    start();
    window().setTopLeftPosition(120, 80);
    EventLogWindow::getInstanceWithoutCreating()->showWindow(true);
    // Removed while the panel runs, so that finding it afterwards shows that quitting wrote it.
    const juce::File startup(juce::String(machine->root()) + "/Library/Preferences/MUVVESK.startup");
    startup.deleteFile();
    // Made once both windows are on the screen, the main window and the log, hence the count of 2.
    cpl::testing::ShownWindowsWatch watch;
    ASSERT_EQ(watch.watched(), 2u);

    // The library's close waits for the global lock, which this thread
    // holds until the server shows no window of the panel.
    std::promise<void> locked;
    bool hidden = false;
    // If the windows went only after the library had closed, stop() would be waiting for this lock
    // while the holder waited for the windows, and `hidden` could not come true.
    std::thread holder([&] {
        ytar::vesk::global_guard lock;
        locked.set_value();
        hidden = watch.waitUntilNoneShown();
    });
    // Quitting starts only when the lock is surely held; otherwise the library could close first
    // and the order would go untested.
    locked.get_future().wait();
    stop();
    // The join comes before `hidden` is read, as the other thread writes it.
    holder.join();
    EXPECT_TRUE(hidden);

    EXPECT_TRUE(startup.existsAsFile());
    std::unique_ptr<juce::XmlElement> saved = juce::parseXML(userSettings());
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->getChildByAttribute("name", "mainWindowPos")->getStringAttribute("val"), "120 80 700 640");
}

TEST_F(MainWindow, SizeMessageResizesWithinTheDisplay) {
    start();
    const juce::Rectangle<int> screen =
        juce::Desktop::getInstance().getDisplays().getDisplayForRect(window().getScreenBounds())->userArea;
    // The cases share one window and run in order, so an ignored message is expected to leave the
    // 800 by 600 of the first. The oversized one is cut to the display's user area, and the last
    // shows that the window shrinks again from there.
    const std::pair<const char*, juce::Point<int>> cases[] = {
        {"size:800:600", {800, 600}},
        {"size:abc:600", {800, 600}},  // no width: ignored
        {"size:500:-3", {800, 600}},
        {"size:640:0", {800, 600}},
        {"Size:300:300", {800, 600}},  // the word is case-sensitive
        {"size:99999:99999", {screen.getWidth(), screen.getHeight()}},
        {"size:701:641", {701, 641}},
    };
    for (const auto& [message, size] : cases) {
        app->actionListenerCallback(message);
        EXPECT_EQ(juce::Point<int>(window().getWidth(), window().getHeight()), size) << message;
    }
}

TEST_F(MainWindow, F5ReloadsTheColoursWhenTheDefaultsAllowIt) {
    startMachine(2);
    machine->writeDefaults("<PROPERTIES><VALUE name=\"F5RefreshesColours\" val=\"1\"/>"
                          "<VALUE name=\"UseGeneratedColourShades\" val=\"0\"/></PROPERTIES>");
    start();
    ContentComp& content = *window().getContent();
    EXPECT_EQ(content.findColour(YTARLookAndFeel::TitleBar), juce::Colour(0xFF0C0C0C));
    // The file is replaced whole, so the F5 permission and the shade setting are repeated; only
    // TitleBar is new. Its six digits come back as an opaque colour, 0xFF336699.
    machine->writeDefaults("<PROPERTIES><VALUE name=\"F5RefreshesColours\" val=\"1\"/>"
                          "<VALUE name=\"UseGeneratedColourShades\" val=\"0\"/>"
                          "<VALUE name=\"TitleBar\" val=\"336699\"/></PROPERTIES>");
    cpl::testing::LogRecorder log;
    EXPECT_FALSE(content.keyPressed(juce::KeyPress(juce::KeyPress::F4Key)));
    EXPECT_TRUE(content.keyPressed(juce::KeyPress(juce::KeyPress::F5Key)));
    EXPECT_EQ(content.findColour(YTARLookAndFeel::TitleBar), juce::Colour(0xFF336699));
    // The device rows may log their devices' news meanwhile.
    const auto dump = [&] {
        juce::StringArray lines;
        for (const juce::String& m : log.messages())
            if (m.startsWith("<VALUE") || m == "Dumping current color settings:") lines.add(m);
        return lines;
    };
    // 33 lines are the heading and 32 colour values.
    ASSERT_TRUE(dispatchUntil([&] { return dump().size() == 33; }));
    EXPECT_EQ(dump()[0], "Dumping current color settings:");
    EXPECT_EQ(dump()[1], "<VALUE name=\"TitleBar\" val=\"336699\"/>");

    // A file broken since is named as it is read again.
    machine->writeDefaults("<PROPERTIES><VALUE name=");
    EXPECT_TRUE(content.keyPressed(juce::KeyPress(juce::KeyPress::F5Key)));
    EXPECT_TRUE(dispatchUntil([&] {
        return log.messages().joinIntoString("|").contains("Settings file cpl.defs ignored: it is not XML");
    })) << log.messages().joinIntoString("|");
}

TEST_F(MainWindow, F5IsTakenButDoesNothingWhenTheDefaultsSayNo) {
    start();
    ContentComp& content = *window().getContent();
    const juce::Colour before = content.findColour(YTARLookAndFeel::TitleBar);
    // The new file holds a different title bar colour, so a reload would show; the key is still
    // reported as taken.
    machine->writeDefaults("<PROPERTIES><VALUE name=\"TitleBar\" val=\"336699\"/>"
                          "<VALUE name=\"UseGeneratedColourShades\" val=\"0\"/></PROPERTIES>");
    EXPECT_TRUE(content.keyPressed(juce::KeyPress(juce::KeyPress::F5Key)));
    EXPECT_EQ(content.findColour(YTARLookAndFeel::TitleBar), before);
}

// A settings file that cannot be read: the panel starts on the built-in
// values and says once, in the event log, which file it left and why.
TEST_F(MainWindow, ASettingsFileThatCannotBeReadIsNamedInTheLog) {
    struct Case {
        const char* file;      // "defaults" or "user"
        const char* content;   // nullptr: a folder in its place
        const char* expected;  // the line logged, "" for none
    };
    const Case cases[] = {
        {"defaults", "\x01\x02 <<junk", "Settings file cpl.defs ignored: it is not XML"},
        {"defaults", "<NOTES><VALUE name=\"showTestTab\" val=\"1\"/></NOTES>",
         "Settings file cpl.defs ignored: its root is <NOTES>, not <PROPERTIES>"},
        {"defaults", nullptr, "Settings file cpl.defs ignored: it is a folder"},
        {"user", "\x01\x02 <<junk", "Settings file MUVVESK.settings ignored: it is not XML"},
        {"user", "<NOTES/>", "Settings file MUVVESK.settings ignored: its root is <NOTES>, not <PROPERTIES>"},
        {"user", nullptr, "Settings file MUVVESK.settings ignored: it is a folder"},
        {"user", "<PROPERTIES/>", ""},
    };
    startMachine(2);
    const juce::File defaults = machine->resources().getChildFile("cpl.defs");
    // Kept to restore the defaults after each case that spoils them.
    const juce::String shipped = defaults.loadFileAsString();
    for (const Case& c : cases) {
        SCOPED_TRACE(juce::String(c.file) + ": " + (c.content ? c.content : "a folder"));
        const juce::File file = juce::String(c.file) == "user" ? userSettings() : defaults;
        // Clears a file or a folder alike, whichever stands there.
        file.deleteRecursively();
        ASSERT_TRUE(file.getParentDirectory().createDirectory());
        ASSERT_TRUE(c.content ? file.replaceWithText(c.content) : file.createDirectory().wasOk());
        // Recording begins before the panel starts, since the complaint is logged during the
        // start.
        cpl::testing::LogRecorder log;
        start();
        // This entry comes in each case, so the case that expects no complaint also has a point at
        // which to stop waiting.
        ASSERT_TRUE(dispatchUntil([&] { return log.messages().contains("Event log started."); }));
        dispatchPending();
        juce::StringArray lines;
        for (const juce::String& m : log.messages())
            if (m.startsWith("Settings file ")) lines.add(m);
        if (*c.expected == '\0') {
            EXPECT_TRUE(lines.isEmpty()) << lines.joinIntoString("|");
        } else {
            ASSERT_EQ(lines.size(), 1) << lines.joinIntoString("|");
            EXPECT_TRUE(lines[0].startsWith(c.expected)) << lines[0];
        }
        // The built-in values serve: the window opens centred, no service tab.
        EXPECT_EQ(window().getBounds().getCentre(),
                  juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea.getCentre());
        // One defaults case sets showTestTab under the wrong root; no tab here means that its
        // values were not taken either.
        EXPECT_EQ(content().getDeviceWindow()->test(), nullptr);
        if (c.content == nullptr && juce::String(c.file) == "defaults") {
            EventLogWindow::getInstanceWithoutCreating()->showWindow(true);
            cpl::testing::writeScreenshot(*EventLogWindow::getInstanceWithoutCreating(), "event-log-bad-settings");
        }
        // Stopping saves the user settings, so the file is deleted only afterwards.
        stop();
        file.deleteRecursively();
        // The user cases then run on the shipped defaults, and a complaint can only concern the
        // user file.
        if (file == defaults) defaults.replaceWithText(shipped);
    }
}

TEST_F(MainWindow, Screenshot) {
    start();
    const juce::File shot = cpl::testing::writeScreenshot(window(), "main-window");
    ASSERT_TRUE(shot.existsAsFile());
    // Loaded back from disk, so the size checked is that of the written image.
    const juce::Image image = juce::ImageFileFormat::loadFrom(shot);
    EXPECT_EQ(image.getWidth(), 700);
    EXPECT_EQ(image.getHeight(), 640);
}
