// The panel's start-up and shutdown against the simulated machine in
// muvx-simhost, as a user starts it: with the driver, without the machine,
// with a driver of another version, without devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BusWindow.h"
#include "PanelTest.h"

using cpl::testing::dispatchUntil;
using platform::host::testing::SimHostProcess;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::StartsWith;

namespace {

class Startup : public cpl::testing::PanelTest {};

}  // namespace

TEST_F(Startup, WithTheDriverThePanelsShowItsBus) {
    startMachine(2);
    startPanel();
    ASSERT_TRUE(dispatchUntil([&] { return panelsShowFirstBus(); }));
    // Only box D may have shown: it stands until the bus lists devices.
    EXPECT_THAT(boxes.texts, Each(ContentComp::kNoDevices));
    EXPECT_FALSE(quitAsked());
    EXPECT_TRUE(window().isVisible());

    const juce::File shot = cpl::testing::writeScreenshot(window(), "main-window-started");
    EXPECT_EQ(juce::ImageFileFormat::loadFrom(shot).getBounds(), juce::Rectangle<int>(0, 0, 700, 640));
}

TEST_F(Startup, WithoutTheSimulatedMachineTheDriverIsNotFound) {
    useMachine();  // its socket does not exist
    startPanel();
    ASSERT_EQ(boxes.texts.size(), 2);
    EXPECT_THAT(boxes.texts[0], StartsWith("Driver error: "));
    EXPECT_EQ(boxes.texts[1], ContentComp::kDriverNotFound);
    EXPECT_TRUE(quitAsked());
    EXPECT_EQ(content().getBusWindow(), nullptr);
    EXPECT_EQ(content().getDeviceWindow(), nullptr);
}

TEST_F(Startup, AnotherDriverVersionEndsThePanelAfterBoxesAAndC) {
    startMachine(2);
    ASSERT_TRUE(host.fault("version 4095"));
    boxes.onBox = [](juce::Component& box) {
        if (box.getDescription().contains("requires driver version"))
            cpl::testing::writeScreenshot(box, "driver-version-box");
    };
    startPanel();
    EXPECT_THAT(boxes.texts, ElementsAre(ContentComp::driverVersionText("Driver version mismatch").toStdString(),
                                         ContentComp::kDriverNotFound));
    EXPECT_THAT(boxes.texts[0], ::testing::HasSubstr("This application requires driver version 3.5.3\n"));
    EXPECT_TRUE(quitAsked());
    EXPECT_EQ(content().getBusWindow(), nullptr);
}

TEST_F(Startup, WithoutDevicesBoxDAndTheBusStillShows) {
    startMachine(0);
    startPanel();
    EXPECT_THAT(boxes.texts, ElementsAre(ContentComp::kNoDevices));
    ASSERT_TRUE(dispatchUntil([&] { return panelsShowFirstBus(); }));
    EXPECT_FALSE(quitAsked());
}

TEST_F(Startup, WithoutADriverServiceBoxDAndTheBusShowsWhenItComes) {
    startMachine(2, SimHostProcess::withoutDriverService());
    startPanel();
    EXPECT_THAT(boxes.texts, ElementsAre(ContentComp::kNoDevices));
    cpl::testing::dispatchPending();
    EXPECT_FALSE(content().getBusWindow()->isShowingBus());
    ASSERT_TRUE(host.publishDriverService());
    ASSERT_TRUE(dispatchUntil([&] { return panelsShowFirstBus(); }));
    EXPECT_FALSE(quitAsked());
}

TEST_F(Startup, ThePanelsFollowTheFirstBusAndLeaveTheOldOne) {
    startMachine(2);
    startPanel();
    ASSERT_TRUE(dispatchUntil([&] { return panelsShowFirstBus(); }));
    const auto firstBus = content().getBusWindow()->shownBus();
    ASSERT_TRUE(host.publishDriverService());  // a newer service: the first of the list
    ASSERT_TRUE(dispatchUntil([&] {
        return content().getBusWindow()->shownBus().get() != firstBus.get() && panelsShowFirstBus();
    }));
    // The newer one goes: its unmount must not leave the panels blank.
    ASSERT_TRUE(host.terminateDriverService());
    ASSERT_TRUE(dispatchUntil([&] {
        return content().getBusWindow()->shownBus().get() == firstBus.get() && panelsShowFirstBus();
    }));
}

// Callbacks still arrive from the library's thread while the panel closes.
TEST_F(Startup, ShutdownDuringABusResetStorm) {
    startMachine(5);
    startPanel();
    ASSERT_TRUE(dispatchUntil([&] { return panelsShowFirstBus(); }));
    std::atomic<bool> storming{true};
    std::atomic<int> resets{0};
    std::thread storm([&] {
        while (storming) {
            host.simctl("reset");
            ++resets;
        }
    });
    dispatchUntil([&] { return resets >= 3; });
    stopPanel();
    storming = false;
    storm.join();
    EXPECT_GE(resets, 3);
}
