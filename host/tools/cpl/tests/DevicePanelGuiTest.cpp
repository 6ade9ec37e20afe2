// The device panel against the simulated machine: the list of a bus's
// interfaces and the General tab of the one selected, renames through the
// library to the driver, and every change the driver reports shown by the
// widgets, updated on the message thread only.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "DeviceFirmwareComponent.h"
#include "DeviceGeneralComponent.h"
#include "DeviceRowComponent.h"
#include "DeviceSimpleFirmwareComponent.h"
#include "DeviceTestComponent.h"
#include "DeviceWindow.h"
#include "DriverIdle.h"
#include "EventLogWindow.h"
#include "FirmwareTest.h"
#include "PanelTest.h"

using cpl::testing::dispatchPending;
using cpl::testing::dispatchUntil;
using ytar::vesk::event_bus;
using ytar::vesk::event_device;
using ytar::vesk::reference;

namespace {

// Gives the GUID as "0x" and sixteen zero-padded upper-case digits, 18 characters that fit the
// buffer with their terminator. Device files, their names and the simulator's remove command all
// take this form, so one GUID always reads the same.
std::string hex(uint64_t guid) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", (unsigned long long)guid);
    return text;
}

class DevicePanel : public cpl::testing::PanelTest {
protected:
    // Must run first in a test, since the accessors below dereference the panel it starts. An
    // assertion that fails in here ends only this function, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void open(uint32_t interfaces, bool showMeasured = true, bool showAllTabs = false) {
        startMachine(interfaces);
        const juce::File defs = machine->resources().getChildFile("cpl.defs");
        juce::String text = defs.loadFileAsString();
        // The settings are changed by plain text replacement, so names, spacing and the old value
        // must match cpl.defs exactly; where they do not, the text stays as it was and no error is
        // raised.
        if (!showMeasured)
            text = text.replace("\"showMeasuredSampleRate\" val=\"1\"", "\"showMeasuredSampleRate\" val=\"0\"");
        if (showAllTabs)
            text = text.replace("\"showAdvancedTab\" val=\"0\"", "\"showAdvancedTab\" val=\"1\"")
                       .replace("\"showSimpleTab\" val=\"0\"", "\"showSimpleTab\" val=\"1\"")
                       .replace("\"showTestTab\" val=\"0\"", "\"showTestTab\" val=\"1\"");
        // The edited defaults are written before the panel starts, so that it comes up with the
        // tabs and the rate display the test asked for.
        machine->writeDefaults(text);
        startPanel();
        ASSERT_TRUE(dispatchUntil([&] { return panelsShowFirstBus() && showsBus(interfaces); }));
    }
    DeviceWindow& panel() { return *content().getDeviceWindow(); }
    DeviceListComponent& list() { return panel().list(); }
    DeviceGeneralComponent& general() { return panel().general(); }
    reference<event_bus> bus() { return panel().shownBus(); }

    struct Listed {
        uint64_t first;       // GUID
        std::string second;   // nickname
        int state;
    };
    // The bus's devices in its order.
    std::vector<Listed> devices() {
        std::vector<Listed> out;
        const reference<event_bus> b = bus();
        ytar::vesk::global_guard lock;
        for (const reference<event_device>& d : *b)
            out.push_back({d->m_cache[0].info.guid64, d->m_cache[0].info.nickname, int(d->m_cache[0].info.state)});
        return out;
    }
    // The list shows the bus's devices, in its order, with their names, and
    // the tab shows the selected one.
    bool showsBus(size_t count) {
        const auto listed = devices();
        if (listed.size() != count || list().getNumRows() != int(count)) return false;
        for (int i = 0; i < int(count); ++i) {
            DeviceRowComponent* row = list().getRow(i);
            if (!row || !row->hasDevice() || row->getGuid() != listed[i].first ||
                row->getDeviceName() != juce::String(listed[i].second) || row->getState() != listed[i].state)
                return false;
        }
        return count == 0 || (list().getSelectedGuid() != 0 && general().getShownGuid() == list().getSelectedGuid() &&
                              general().isEnabled());
    }
    DeviceRowComponent* rowOf(uint64_t guid) {
        for (int i = 0; i < list().getNumRows(); ++i)
            if (DeviceRowComponent* row = list().getRow(i); row && row->getGuid() == guid) return row;
        return nullptr;
    }
    void select(uint64_t guid) {
        for (int i = 0; i < list().getNumRows(); ++i)
            if (list().getRow(i) && list().getRow(i)->getGuid() == guid) list().selectRow(i);
        ASSERT_TRUE(dispatchUntil([&] { return general().getShownGuid() == guid; }));
    }
    // Plugs in an interface from a device file written here; its GUID.
    uint64_t plugIn(uint64_t guid, const std::string& extra = {}) {
        const std::string path = host.root() + "/" + hex(guid) + ".json";
        std::ofstream(path) << "{\"guid\": \"" << hex(guid) << "\"" << extra << "}";
        EXPECT_EQ(host.simctl("add file " + path), 0);
        return guid;
    }
    void unplug(uint64_t guid) { EXPECT_EQ(host.simctl("remove " + hex(guid)), 0); }
    void waitIdle(uint32_t interfaces) {
        ASSERT_TRUE(platform::host::testing::waitDriverIdle(interfaces));
        ASSERT_TRUE(dispatchUntil([&] { return showsBus(interfaces); }));
    }
    // Asks the driver to disable (5) or enable (1) a device.
    void setState(uint64_t guid, uint32_t state) {
        ytar::vesk::ioctl::DEVICE_SET_STATE request{};
        {
            ytar::vesk::global_guard lock;
            request.slotIndex = bus()->find(guid)->m_cache[0].info.idx;
        }
        request.state = state;
        bus()->ioctl(ytar::vesk::kSelectorSetDeviceState, &request, sizeof request, nullptr, 0);
    }
    // The log's listeners hear of each line by a message of its own: those
    // posted so far are delivered first.
    bool logged(const juce::String& line) const {
        dispatchPending();
        return log.messages().contains(line);
    }

    // Every test in this fixture also fails if the framework logged an assertion at any time
    // during it. The queue is emptied first so that late entries are counted too.
    void TearDown() override {
        dispatchPending();  // the log's last entries
        for (const juce::String& m : log.messages()) EXPECT_FALSE(m.startsWith("JUCE Assertion failure")) << m;
        PanelTest::TearDown();
    }

    cpl::testing::LogRecorder log;
};

}  // namespace

TEST_F(DevicePanel, ListsFiveInterfacesByGuidAndKeepsEachRowAcrossSelections) {
    ASSERT_NO_FATAL_FAILURE(open(5));
    EXPECT_EQ(panel().firmware(), nullptr);
    EXPECT_EQ(panel().test(), nullptr);
    const auto listed = devices();
    for (size_t i = 1; i < listed.size(); ++i) EXPECT_LT(listed[i - 1].first, listed[i].first);
    std::map<uint64_t, DeviceRowComponent*> rows;
    for (int i = 0; i < 5; ++i) rows[list().getRow(i)->getGuid()] = list().getRow(i);
    // The panel selected the first row and shows it; the first interfaces
    // take the bus's bandwidth, the last ones find none left. The first row
    // need not be the master, whose lock the driver's restart waits for: its
    // own lock may come later.
    EXPECT_EQ(list().getSelectedGuid(), listed[0].first);
    EXPECT_TRUE(list().getRow(0)->isSelected());
    EXPECT_TRUE(dispatchUntil([&] { return list().getRow(0)->isLocked(); }));
    EXPECT_EQ(general().nicknameLabel().getText(), juce::String(listed[0].second));
    ASSERT_EQ(listed[0].state, 1);
    EXPECT_EQ(general().statusLabel().getText(), "normal");
    EXPECT_EQ(general().rateCaption().getText(), "Measured Sampling Rate:");
    EXPECT_TRUE(dispatchUntil([&] { return general().rateLabel().getText() == "48000 Hz"; }))
        << general().rateLabel().getText();
    EXPECT_FALSE(general().descriptionEditor().getText().isEmpty());
    EXPECT_FALSE(general().warningLabel().isVisible());
    cpl::testing::writeScreenshot(list(), "device-list");
    cpl::testing::writeScreenshot(general(), "device-general");
    cpl::testing::writeScreenshot(window(), "device-panel");
    ASSERT_EQ(listed[4].state, 2);
    ASSERT_NO_FATAL_FAILURE(select(listed[4].first));
    ASSERT_TRUE(dispatchUntil([&] { return general().warningLabel().isVisible(); }));
    EXPECT_EQ(general().statusLabel().getText(), "could not allocate bus resources");
    EXPECT_TRUE(general().warningLabel().getText().startsWith("Warning: The device is reporting low resources."));
    EXPECT_TRUE(logged(juce::String(listed[4].second) + "  Device reported low resources."));
    cpl::testing::writeScreenshot(general(), "device-general-low-resources");

    // Selections refresh every row; each keeps its component, and so its
    // listener and history.
    for (int i : {3, 1, 4}) {
        ASSERT_NO_FATAL_FAILURE(select(listed[i].first));
        EXPECT_EQ(general().nicknameLabel().getText(), juce::String(listed[i].second));
        EXPECT_TRUE(rowOf(listed[i].first)->isSelected());
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(list().getRow(i), rows[listed[i].first]) << i;
}

// A click as the framework delivers it to the component under the mouse.
juce::MouseEvent clickOn(juce::Component& target, juce::ModifierKeys mods) {
    const juce::Time now = juce::Time::getCurrentTime();
    const juce::Point<float> at(5.0f, 5.0f);
    // Press and release share one point and one time, with a click count of 1 and no drag, so the
    // component sees a plain click.
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, mods,
                            juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &target, &target, now, at,
                            now, 1, false);
}

TEST_F(DevicePanel, AClickSelectsARowAndAShiftClickOnARowOrTheListOpensTheEventLog) {
    ASSERT_NO_FATAL_FAILURE(open(2));
    DeviceRowComponent& second = *list().getRow(1);
    second.mouseDown(clickOn(second, {}));
    second.mouseUp(clickOn(second, {}));
    ASSERT_TRUE(dispatchUntil([&] { return general().getShownGuid() == second.getGuid(); }));
    // The device's news since (its clock locking) may follow on lines of
    // their own.
    EXPECT_TRUE(second.getTooltip().startsWith(DeviceRowComponent::kSelectedTip)) << second.getTooltip();
    EventLogWindow* log = EventLogWindow::getInstance();
    EXPECT_FALSE(log->isVisible());
    for (juce::Component* target : {static_cast<juce::Component*>(&second), static_cast<juce::Component*>(&list())}) {
        target->mouseUp(clickOn(*target, juce::ModifierKeys::shiftModifier));
        EXPECT_TRUE(log->isVisible()) << target->getName();
        EXPECT_EQ(log->getWidth(), 500);
        // Both passes use the same window, so it is closed here; left open, it would let the
        // second target pass without having opened it.
        log->closeButtonPressed();
    }
}

TEST_F(DevicePanel, EachStateShowsInItsRowAndTheTab) {
    ASSERT_NO_FATAL_FAILURE(open(3, false));
    dispatchUntil([&] { return general().rateLabel().getText() == "Locked"; });  // the clock locks late
    EXPECT_EQ(general().rateCaption().getText(), "Device clock:");
    // The first row need not be the master, whose lock the restart waits for.
    EXPECT_TRUE(dispatchUntil([&] { return general().rateLabel().getText() == "Locked"; }))
        << general().rateLabel().getText();
    // Another host owns it.
    const uint64_t owned = plugIn(0x0A11CE0400000010ull,
                                  ", \"nickname\": \"Owned\", \"faults\": {\"foreignOwner\": \"0xFFC5000100000040\","
                                  " \"foreignOwnerKeptAtReset\": true}");
    ASSERT_NO_FATAL_FAILURE(waitIdle(4));
    ASSERT_TRUE(dispatchUntil([&] { return rowOf(owned) && rowOf(owned)->getState() == ytar::vesk::DEVICE_STATE_NOT_OWNED; }));
    ASSERT_NO_FATAL_FAILURE(select(owned));
    ASSERT_TRUE(dispatchUntil([&] { return general().statusLabel().getText() == "locked by another host computer"; }));

    // Its clock never locks.
    const uint64_t unlocked = plugIn(0x0A11CE0400000011ull, ", \"nickname\": \"Loose\", \"faults\": {\"neverLock\": true}");
    ASSERT_NO_FATAL_FAILURE(waitIdle(5));
    ASSERT_NO_FATAL_FAILURE(select(unlocked));
    ASSERT_TRUE(dispatchUntil([&] { return general().rateLabel().getText() == "Not locked"; }));
    EXPECT_FALSE(rowOf(unlocked)->isLocked());

    // Disabled, then enabled again, while its row is shown.
    const uint64_t first = devices()[0].first;
    const juce::String name = rowOf(first)->getDeviceName();
    ASSERT_NO_FATAL_FAILURE(select(first));
    setState(first, 5);
    ASSERT_TRUE(dispatchUntil([&] {
        return rowOf(first) && rowOf(first)->getState() == 5 && general().statusLabel().getText() == "disabled";
    }));
    EXPECT_TRUE(logged(name + " : Device state changed: disabled"));
    EXPECT_GT(rowOf(first)->getBlink(), 0);
    EXPECT_TRUE(rowOf(first)->getTooltip().contains("Device state changed: disabled"));
    cpl::testing::writeScreenshot(list(), "device-list-states");
    setState(first, 1);
    ASSERT_TRUE(dispatchUntil([&] { return general().statusLabel().getText() == "normal"; }));
    EXPECT_TRUE(logged(name + " : Device state normal."));

    // The shown device unplugged: the tab follows the first row.
    ASSERT_NO_FATAL_FAILURE(select(unlocked));
    unplug(unlocked);
    ASSERT_NO_FATAL_FAILURE(waitIdle(4));
    EXPECT_EQ(rowOf(unlocked), nullptr);
    EXPECT_EQ(general().getShownGuid(), devices()[0].first);
}

// Asked for, the firmware and test tabs show the selected device, its flash
// and the name the General tab gives it.
TEST_F(DevicePanel, TheFirmwareAndTestTabsFollowTheSelectedDeviceAndItsName) {
    ASSERT_NO_FATAL_FAILURE(open(2, true, true));
    DeviceFirmwareComponent* firmware = panel().firmware();
    DeviceSimpleFirmwareComponent* loader = panel().simpleFirmware();
    DeviceTestComponent* test = panel().test();
    ASSERT_NE(firmware, nullptr);
    ASSERT_NE(loader, nullptr);
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(panel().tabs().getTabNames(),
              juce::StringArray({"General", "Firmware Loader", "Firmware Utils", "Test"}));
    const auto listed = devices();
    for (const Listed& d : {listed[1], listed[0]}) {
        ASSERT_NO_FATAL_FAILURE(select(d.first));
        EXPECT_TRUE(dispatchUntil([&] {
            return firmware->getShownGuid() == d.first && firmware->sectors().size() == 4 &&
                   firmware->infoLabel().getText().startsWith("Nickname: " + juce::String(d.second) + ",") &&
                   loader->getShownGuid() == d.first && loader->sectors().size() == 4 &&
                   loader->infoLabel().getText().startsWith("Nickname: " + juce::String(d.second) + "\n") &&
                   test->getShownGuid() == d.first &&
                   test->infoLabel().getText().startsWith("Nickname: " + juce::String(d.second) + "\n");
        }));
    }
    general().nicknameLabel().setText("Studio B", juce::sendNotificationSync);
    EXPECT_TRUE(dispatchUntil([&] {
        return firmware->infoLabel().getText().startsWith("Nickname: Studio B,") &&
               loader->infoLabel().getText().startsWith("Nickname: Studio B\n") &&
               test->infoLabel().getText().startsWith("Nickname: Studio B\n");
    }));
}

// Every label filled with a device's or the driver's text shows it whole:
// each state, the longest nickname the driver keeps, the firmware tabs.
TEST_F(DevicePanel, TextsOfTheDeviceAndTheDriverShowWhole) {
    ASSERT_NO_FATAL_FAILURE(open(5, true, true));
    const juce::String longest = "Studio B live room, stage left rack: interface 2 of the main 48";
    ASSERT_EQ(longest.length(), DeviceGeneralComponent::kMaxNickname);
    const uint64_t named = devices()[0].first;
    ASSERT_NO_FATAL_FAILURE(select(named));
    general().nicknameLabel().setText(longest, juce::sendNotificationSync);
    ASSERT_TRUE(dispatchUntil([&] { return rowOf(named)->getDeviceName() == longest; }));

    const std::vector<juce::Label*> labels = {
        &general().nicknameLabel(), &general().rateLabel(), &general().statusLabel(),
        &panel().simpleFirmware()->infoLabel(), &panel().firmware()->infoLabel(), &panel().test()->infoLabel(),
        &panel().simpleFirmware()->runningLabel(), &panel().firmware()->runningLabel(),
        &panel().test()->runningLabel()};
    std::set<juce::String> statuses;
    const auto checkEach = [&] {
        for (const Listed& d : devices()) {
            ASSERT_NO_FATAL_FAILURE(select(d.first));
            ASSERT_TRUE(dispatchUntil([&] {
                return general().statusLabel().getText() == DeviceGeneralComponent::stateText(d.state) &&
                       panel().test()->infoLabel().getText().contains(juce::String(d.second));
            })) << general().statusLabel().getText();
            statuses.insert(general().statusLabel().getText());
            for (juce::Label* label : labels) EXPECT_TRUE(cpl::testing::showsWhole(*label)) << hex(d.first);
            if (d.state != ytar::vesk::DEVICE_STATE_ACTIVE) cpl::testing::writeScreenshot(general(), "device-general-state-" + juce::String(d.state));
            if (d.first == named) cpl::testing::writeScreenshot(window(), "device-panel-longest-name");
        }
    };
    // The last of five finds no bandwidth left; one that another host owns
    // takes its place.
    ASSERT_NO_FATAL_FAILURE(checkEach());
    unplug(devices()[4].first);
    const uint64_t owned = plugIn(0x0A11CE0400000010ull,
                                  ", \"nickname\": \"Owned\", \"faults\": {\"foreignOwner\": \"0xFFC5000100000040\","
                                  " \"foreignOwnerKeptAtReset\": true}");
    ASSERT_NO_FATAL_FAILURE(waitIdle(5));
    ASSERT_TRUE(dispatchUntil([&] { return rowOf(owned) && rowOf(owned)->getState() == ytar::vesk::DEVICE_STATE_NOT_OWNED; }));
    ASSERT_NO_FATAL_FAILURE(checkEach());
    EXPECT_EQ(statuses, std::set<juce::String>({"normal", "could not allocate bus resources",
                                                "locked by another host computer"}));
}

// The shipped defaults update the sector "vesk", which a default interface
// holds as a shipped one does: the whole update runs from the Firmware
// Loader tab, and the interface comes back running the file.
TEST_F(DevicePanel, TheFirmwareLoaderUpdatesADefaultInterface) {
    ASSERT_NO_FATAL_FAILURE(open(1, true, true));
    DeviceSimpleFirmwareComponent& loader = *panel().simpleFirmware();
    const uint64_t guid = devices()[0].first;
    ASSERT_TRUE(dispatchUntil([&] { return loader.getShownGuid() == guid && !loader.sectors().empty(); }));
    EXPECT_EQ(loader.targetSector(), "vesk");
    const uint32_t newer = cpl::testing::firmwareVersion(2, 0);
    // The identity a default interface's GUID gives: vendor 0x0A11CE, product 0.
    const juce::File file = cpl::testing::writeFirmwareFile(host.root() + "/update.bin", 40000, 0x0A11CE, 0, newer);
    loader.uploadChooser().setCurrentFile(file, false, juce::sendNotificationSync);
    panel().tabs().setCurrentTabIndex(1);
    dispatchPending();
    cpl::testing::writeScreenshot(window(), "firmware-loader-default-interface");
    loader.buttonClicked(&loader.uploadButton());
    EXPECT_EQ(boxes.texts, std::vector<std::string>{});
    EXPECT_TRUE(dispatchUntil([&] {
        ytar::vesk::global_guard lock;
        const reference<event_device> device = bus()->find(guid);
        return device && device->m_app_info.appVersion == newer;
    }));
    // The tab shows the interface again once it is back from its restart.
    EXPECT_TRUE(dispatchUntil([&] {
        return loader.isEnabled() && loader.getShownGuid() == guid &&
               loader.runningLabel().getText().endsWith("app: 2.0.0.0");
    })) << loader.runningLabel().getText();
    loader.detailsToggle().triggerClick();
    EXPECT_TRUE(dispatchUntil([&] { return loader.runningLabel().isVisible(); }));
    cpl::testing::writeScreenshot(window(), "firmware-loader-updated");
    panel().tabs().setCurrentTabIndex(2);
    EXPECT_TRUE(dispatchUntil([&] { return panel().firmware()->sectors().size() == 4; }));
    cpl::testing::writeScreenshot(window(), "firmware-utils-default-interface");
}

TEST_F(DevicePanel, RenamesReachTheDriverCutWholeAndAFailedOneKeepsTheOldName) {
    ASSERT_NO_FATAL_FAILURE(open(2));
    const uint64_t guid = list().getSelectedGuid();
    juce::Label& label = general().nicknameLabel();
    const auto deviceName = [&] {
        ytar::vesk::global_guard lock;
        return juce::String::fromUTF8(bus()->find(guid)->m_cache[0].info.nickname);
    };
    // A rename is done only when the driver's cache, the row and the label agree, which takes the
    // full way to the driver and back.
    const auto renamedTo = [&](const juce::String& name) {
        return dispatchUntil([&] {
            return deviceName() == name && rowOf(guid)->getDeviceName() == name && label.getText() == name;
        });
    };

    label.setText("  Studio A  ", juce::sendNotificationSync);
    EXPECT_TRUE(renamedTo("Studio A"));
    // Seventy characters keep their first 63; multi-byte ones as many as
    // fit whole in the driver's field.
    label.setText(juce::String::repeatedString("abcdefghij", 7), juce::sendNotificationSync);
    EXPECT_TRUE(renamedTo(juce::String::repeatedString("abcdefghij", 7).substring(0, 63)));
    // Each of these characters takes two bytes in UTF-8, 80 for all forty. With room for 63 bytes,
    // 31 characters fit in 62; a 32nd would need 64 and must not be cut in half.
    const juce::String accented = juce::String::repeatedString(juce::String::fromUTF8("\xC3\xA9"), 40);
    label.setText(accented, juce::sendNotificationSync);
    EXPECT_TRUE(renamedTo(accented.substring(0, 31)));
    // Blank or unchanged: nothing to the driver, the name shows again.
    label.setText("   ", juce::sendNotificationSync);
    // Checked without waiting: the label has to be put right within the notification itself, as no
    // change from the driver will come to do it.
    EXPECT_EQ(label.getText(), accented.substring(0, 31));

    // The driver refuses: an error box, and the old name stays.
    ASSERT_TRUE(host.fault("call 15 error"));
    label.setText("Refused", juce::sendNotificationSync);
    ASSERT_TRUE(dispatchUntil([&] { return !boxes.texts.empty(); }));
    EXPECT_NE(boxes.texts.back().find("could not be renamed"), std::string::npos) << boxes.texts.back();
    EXPECT_EQ(label.getText(), accented.substring(0, 31));
    // Runs whatever is still queued before reading the name again, so that a refused rename taking
    // effect late would be noticed.
    dispatchPending();
    EXPECT_EQ(deviceName(), accented.substring(0, 31));
    // The next try goes through.
    label.setText("Refused", juce::sendNotificationSync);
    // The same text is used again on purpose. An unchanged name is not sent, so this succeeds only
    // if the panel did not take the refused name for the current one.
    EXPECT_TRUE(renamedTo("Refused"));
}

TEST_F(DevicePanel, SelectionStaysOnItsDeviceWhenTheListChanges) {
    ASSERT_NO_FATAL_FAILURE(open(3));
    const uint64_t chosen = devices()[1].first;
    ASSERT_NO_FATAL_FAILURE(select(chosen));
    // A device listed before it moves its row down.
    const uint64_t before = plugIn(0x0A11CE0400000000ull);
    ASSERT_NO_FATAL_FAILURE(waitIdle(4));
    // Confirms that the new device really sorts first. The chosen one thus moves from row 1 to row
    // 2, and a selection kept by row number would now be on another device.
    EXPECT_EQ(devices()[0].first, before);
    EXPECT_EQ(list().getSelectedGuid(), chosen);
    EXPECT_EQ(general().getShownGuid(), chosen);
    unplug(before);
    ASSERT_NO_FATAL_FAILURE(waitIdle(3));
    EXPECT_EQ(list().getSelectedGuid(), chosen);
    EXPECT_EQ(general().getShownGuid(), chosen);
}

// The clock-master mark is on the master's row alone: it goes to the device
// made master, and stays with its device when the rows move.
TEST_F(DevicePanel, TheClockMasterMarkIsOnTheMastersRowAlone) {
    ASSERT_NO_FATAL_FAILURE(open(3));
    const auto marked = [&](uint64_t master) {
        for (int i = 0; i < list().getNumRows(); ++i) {
            const DeviceRowComponent* row = list().getRow(i);
            if (!row || row->isMaster() != (row->getGuid() == master)) return false;
        }
        return bus()->master() == master;
    };
    const uint64_t last = devices()[2].first;
    ASSERT_NE(bus()->master(), last);
    bus()->master(last);
    ASSERT_TRUE(dispatchUntil([&] { return marked(last); }));
    plugIn(0x0A11CE0400000000ull);
    ASSERT_NO_FATAL_FAILURE(waitIdle(4));
    EXPECT_TRUE(dispatchUntil([&] { return marked(bus()->master()); }));
    cpl::testing::writeScreenshot(list(), "device-list-master");
}

TEST_F(DevicePanel, HotPlugOfAllFiveWhileOpen) {
    ASSERT_NO_FATAL_FAILURE(open(5));
    for (int round = 0; round < 3; ++round) {
        // Loops over a snapshot, so the bus may shrink while the removals are still being issued.
        for (const auto& d : devices()) unplug(d.first);
        ASSERT_TRUE(platform::host::testing::waitDriverIdle(0));
        // The empty panel is checked here directly because the usual wait does not look at the
        // General tab when no device is expected; it must be disabled as well as the list empty.
        ASSERT_TRUE(dispatchUntil([&] { return list().getNumRows() == 0 && !general().isEnabled(); }));
        for (int i = 0; i < 5; ++i) EXPECT_EQ(host.simctl("add"), 0);
        // Each round ends with all rows filled and a device selected and shown again, so the next
        // one starts from the same state as the first.
        ASSERT_NO_FATAL_FAILURE(waitIdle(5));
    }
}
