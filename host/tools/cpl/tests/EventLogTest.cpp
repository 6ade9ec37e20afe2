/*
 * Checks the path of a log entry from the logger, which stamps it with a marker and the time and
 * passes it to listeners through the message loop, to the view, which strips everything up to the
 * marker and keeps a bounded list. The view is fed by direct callbacks here, so its tests need no
 * logger.
 */
#include <gtest/gtest.h>

#include "CplTest.h"
#include "EventLogComponent.h"
#include "EventLogger.h"

using cpl::testing::dispatchUntil;

TEST(EventLogger, StampsTheTimeOfDayOnTheTwelveHourClock) {
    const std::pair<int, const char*> times[] = {
        {0 * 3600 + 5 * 60 + 9, "12:05:09 am"}, {13 * 3600, "1:00:00 pm"},
        {12 * 3600, "12:00:00 pm"},             {11 * 3600 + 59 * 60 + 59, "11:59:59 am"},
        {23 * 3600 + 7, "11:00:07 pm"},
    };
    for (const auto& [seconds, text] : times) {
        // Months count from 0, so this is 1 January.
        const juce::Time t(2024, 0, 1, seconds / 3600, seconds / 60 % 60, seconds % 60, 0, true);
        EXPECT_EQ(EventLogger::formatTimeOfDay(t), text);
    }
    const juce::Time t(2024, 0, 1, 0, 5, 9, 0, true);
    EXPECT_EQ(EventLogger::formatEntry(t, "X"), "[log event]12:05:09 am : X");
}

TEST(EventLogger, BroadcastsOnTheMessageThreadFromAnyThread) {
    cpl::testing::LogRecorder log;
    EventLogger::logMessage("");  // dropped
    std::thread other([] { EventLogger::logMessage("from elsewhere"); });
    // Joining before the next call fixes the order expected below.
    other.join();
    EventLogger::logMessage("here");
    ASSERT_TRUE(dispatchUntil([&] { return log.entries.size() >= 2; }));
    // Two entries end the wait, so a surplus one still queued is delivered before the exact
    // comparison.
    cpl::testing::dispatchPending();
    EXPECT_EQ(log.messages(), juce::StringArray({"from elsewhere", "here"}));
    EXPECT_TRUE(log.entries[0].startsWith("[log event]"));
}

TEST(EventLogger, DropsMessagesOnceItIsGone) {
    // Runs the statement in a freshly started child process, so deleting the logger there leaves
    // this process's own alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EventLogger::logMessage("before");
            EventLogger::deleteInstance();
            EventLogger::logMessage("after");
            EXPECT_EQ(EventLogger::getInstanceWithoutCreating(), nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EventLogView, KeepsTheLastFortyEntriesOfAtMostNinetyFourCharacters) {
    EventLogComponent view(40);
    for (int i = 1; i <= 41; ++i) view.actionListenerCallback("[log event]" + juce::String(i));
    EXPECT_EQ(view.getCount(), 40);
    // The 41st entry pushed out "1".
    EXPECT_TRUE(view.getLog().startsWith("2\r"));
    EXPECT_TRUE(view.getLog().endsWith("\r41\r"));

    EventLogComponent cut(40);
    const juce::String long100 = juce::String::repeatedString("x", 100);
    cut.actionListenerCallback("prefix [LOG EVENT]" + long100);  // marker found without regard to case
    cut.actionListenerCallback("no marker");                       // an empty line
    // The 100 characters are cut to 94, and the entry without a marker adds only its line end.
    EXPECT_EQ(cut.getLog(), juce::String::repeatedString("x", 94) + "\r\r");
}
