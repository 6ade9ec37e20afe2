// The bus panel and its Info tab against the simulated machine: choices go
// through the library to the driver, and the widgets show what the driver
// then reports, updated on the message thread only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "BusGeneralComponent.h"
#include "BusInfoComponent.h"
#include "BusWindow.h"
#include "DeviceGeneralComponent.h"
#include "DeviceListComponent.h"
#include "DeviceRowComponent.h"
#include "DeviceWindow.h"
#include "DriverIdle.h"
#include "NotificationPorts.h"
#include "PanelTest.h"

using cpl::testing::dispatchPending;
using cpl::testing::dispatchUntil;
using ytar::vesk::event_bus;
using ytar::vesk::kSelectorGetConfigInfo;
using ytar::vesk::kSelectorSetConfigInfo;
using ytar::vesk::reference;

namespace {

constexpr char kInterface1[] = "0x0A11CE0400000001";

class BusTab : public cpl::testing::PanelTest {
protected:
    // Starts the machine and the panel and waits until the Bus tab has
    // taken the bus.
    void open(uint32_t interfaces = 2, std::vector<std::string> args = {}) {
        const bool fromFile = !args.empty();
        startMachine(interfaces, std::move(args));
        if (fromFile) {
            ASSERT_TRUE(platform::host::testing::waitDriverIdle(interfaces + 1));
        }
        if (!defaults.isEmpty()) machine->writeDefaults(defaults);
        startPanel();
        ASSERT_TRUE(dispatchUntil([&] { return panelsShowFirstBus() && general().rateBox().getNumItems() > 0; }));
        settle();
    }
    // An interface whose clock capability word is caps, plugged in at start.
    std::vector<std::string> interfaceWithCaps(const char* caps) {
        return interfaceFile(kInterface1, (std::string("\"clock\": {\"caps\": \"") + caps + "\"}").c_str());
    }
    // An interface described by the JSON members after its GUID, plugged in
    // at start.
    std::vector<std::string> interfaceFile(const char* guid, const char* members) {
        const std::string path = host.root() + "/interface.json";
        std::ofstream(path) << "{\"guid\": \"" << guid << "\", " << members << "}";
        return {"-d", path};
    }
    // Until the library's thread has served what the host sent so far and
    // the widgets have taken what it left for them.
    void settle() {
        ASSERT_TRUE(platform::user::NotificationPorts::waitUntilServed());
        dispatchPending();
        dispatchPending();
    }
    BusWindow& busWindow() { return *content().getBusWindow(); }
    BusGeneralComponent& general() { return busWindow().general(); }
    BusInfoComponent& info() { return busWindow().info(); }
    reference<event_bus> bus() { return busWindow().shownBus(); }
    int readonlyLines() const {
        int n = 0;
        for (const juce::String& m : log.messages()) n += m.endsWith("allowed.");
        return n;
    }
    // Waits for a value of the driver and for the widgets to follow it.
    bool follows(juce::ComboBox& box, const std::function<int()>& driver, int want) {
        return dispatchUntil([&] { return driver() == want && box.getSelectedId() == want + 1; });
    }

    void TearDown() override {
        dispatchPending();  // the log's last entries
        for (const juce::String& m : log.messages())
            EXPECT_FALSE(m.startsWith("JUCE Assertion failure")) << m;
        PanelTest::TearDown();
    }

    juce::String defaults;
    cpl::testing::LogRecorder log;
};

}  // namespace

TEST_F(BusTab, EachRateAndSourceChosenEndsAsTheDriverReportsIt) {
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(busWindow().tabs().getTabNames(), juce::StringArray({"Bus", "Info"}));
    EXPECT_TRUE(general().isEnabled());
    // The bus tab's own lines; the device rows log their devices' news
    // ("<name> : ...") meanwhile.
    juce::StringArray busLines = log.messages();
    busLines.strings.removeIf([](const juce::String& m) { return m.contains(" : "); });
    EXPECT_EQ(busLines.joinIntoString("|"),
              "Event log started.|sample rate changes are allowed.|sync source changes are allowed.|"
              "master device changes are allowed.|operation mode changes are allowed.|nickname changes are allowed.");

    juce::ComboBox& rate = general().rateBox();
    EXPECT_EQ(rate.getNumItems(), 7);
    EXPECT_EQ(rate.getItemText(6), "192kHz");
    for (int i = rate.getNumItems(); i-- > 0;) {
        const int id = rate.getItemId(i);
        rate.setSelectedId(id, juce::sendNotificationSync);
        ASSERT_TRUE(follows(rate, [&] { return int(bus()->clock()); }, id - 1)) << rate.getItemText(i);
    }
    juce::ComboBox& sync = general().syncBox();
    EXPECT_EQ(sync.getNumItems(), 8);
    EXPECT_EQ(sync.getItemText(7), "Internal");
    for (int i = 0; i < sync.getNumItems(); ++i) {
        const int id = sync.getItemId(i);
        sync.setSelectedId(id, juce::sendNotificationSync);
        ASSERT_TRUE(follows(sync, [&] { return int(bus()->sync()); }, id - 1)) << sync.getItemText(i);
    }
    // The operation mode reaches the driver; the box shows it once the bus
    // lists a device.
    juce::ComboBox& mode = general().opModeBox();
    EXPECT_EQ(mode.getNumItems(), 4);
    for (int id : {2, 4, 1}) {
        mode.setSelectedId(id, juce::sendNotificationSync);
        ASSERT_TRUE(dispatchUntil([&] { return int(bus()->op_mode()) == id - 1; })) << mode.getItemText(id - 1);
    }
    // A change that another client makes shows too.
    bus()->clock(ytar::vesk::CLOCK(2));
    EXPECT_TRUE(follows(rate, [&] { return int(bus()->clock()); }, 2));
    // Every restart reported the flags unchanged: nothing more was logged.
    EXPECT_EQ(readonlyLines(), 5);
    cpl::testing::writeScreenshot(window(), "bus-panel");
}

TEST_F(BusTab, TheMasterChosenReachesTheDriverAndTheLockIndicatorFollowsIt) {
    // Two default interfaces and one, sorted last, that loses its lock at a
    // new clock selection and never locks again.
    constexpr char kNoLock[] = "0x0A11CE0400000009";
    ASSERT_NO_FATAL_FAILURE(open(2, interfaceFile(kNoLock, "\"faults\": {\"neverLock\": true}")));
    juce::ComboBox& master = general().masterBox();
    ASSERT_TRUE(dispatchUntil([&] { return master.getNumItems() == 3; }));
    std::vector<uint64_t> guids;
    {
        ytar::vesk::global_guard lock;
        for (const auto& device : *bus()) guids.push_back(device->m_cache[0].info.guid64);
    }
    ASSERT_EQ(guids.size(), 3u);
    ASSERT_EQ(guids[2], ytar::from_string(kNoLock));
    LockStatusComponent& indicator = general().lockStatus();
    // The driver's master is the one chosen, the box selects it, and the
    // indicator shows its lock.
    const auto shows = [&](int id, bool locked) -> ::testing::AssertionResult {
        const juce::String tip = locked ? juce::String() : juce::String(LockStatusComponent::kNotLockedTip);
        if (dispatchUntil([&] {
                return bus()->master() == guids[size_t(id - 1)] && master.getSelectedId() == id &&
                       indicator.isShowingDevice() && indicator.isLocked() == locked && indicator.getTooltip() == tip;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "driver's master " << juce::String::toHexString(int64_t(bus()->master()))
                                             << ", box " << master.getSelectedId() << ", indicator "
                                             << (indicator.isShowingDevice() ? "shows " : "shows nothing, ")
                                             << (indicator.isLocked() ? "locked" : "unlocked");
    };
    for (int id : {2, 1}) {
        master.setSelectedId(id, juce::sendNotificationSync);
        ASSERT_TRUE(shows(id, true)) << master.getItemText(id - 1);
    }

    // The interface that never locks again: a new rate leaves it unlocked.
    master.setSelectedId(3, juce::sendNotificationSync);
    ASSERT_TRUE(dispatchUntil([&] {
        return bus()->master() == guids[2] && master.getTooltip() == "Unique Id: 0A11CE0400000009";
    })) << master.getTooltip();
    juce::ComboBox& rate = general().rateBox();
    const int other = rate.getSelectedId() == 1 ? 2 : 1;
    rate.setSelectedId(other, juce::sendNotificationSync);
    ASSERT_TRUE(follows(rate, [&] { return int(bus()->clock()); }, other - 1));
    EXPECT_TRUE(shows(3, false));

    // Back to a master that locks: the indicator goes along.
    master.setSelectedId(2, juce::sendNotificationSync);
    EXPECT_TRUE(shows(2, true));
}

// The master box's text for each device of the bus, in its order.
std::vector<juce::String> masterItems(juce::ComboBox& master, const reference<event_bus>& bus) {
    std::vector<juce::String> texts;
    ytar::vesk::global_guard lock;
    for (size_t i = 0; i < bus->size(); ++i) texts.push_back(master.getItemText(master.indexOfItemId(int(i) + 1)));
    return texts;
}

TEST_F(BusTab, TheMasterBoxFollowsEveryDevicesNickname) {
    ASSERT_NO_FATAL_FAILURE(open(2));
    juce::ComboBox& master = general().masterBox();
    DeviceGeneralComponent& tab = content().getDeviceWindow()->general();
    std::vector<uint64_t> guids;
    {
        ytar::vesk::global_guard lock;
        for (const auto& device : *bus()) guids.push_back(device->m_cache[0].info.guid64);
    }
    ASSERT_TRUE(dispatchUntil([&] { return tab.getShownGuid() != 0; }));
    const size_t shown = tab.getShownGuid() == guids[0] ? 0 : 1;
    const size_t other = 1 - shown;

    // Renamed in the General tab.
    tab.nicknameLabel().setText("Studio A", juce::sendNotificationSync);
    EXPECT_TRUE(dispatchUntil([&] { return masterItems(master, bus())[shown] == "Studio A"; }))
        << masterItems(master, bus())[shown];

    // Renamed by another program: the driver tells the library.
    ytar::vesk::ioctl::DEVICE_NICKNAME request{};
    {
        ytar::vesk::global_guard lock;
        request.slotIndex = bus()->find(guids[other])->m_cache[0].info.idx;
    }
    std::strcpy(request.nickname, "Booth");
    ytar::vesk::ioctl::DEVICE_NICKNAME reply{};
    bus()->ioctl(ytar::vesk::kSelectorSetNickName, &request, sizeof request, &reply, sizeof reply);
    EXPECT_TRUE(dispatchUntil([&] { return masterItems(master, bus())[other] == "Booth"; }))
        << masterItems(master, bus())[other];
    EXPECT_EQ(masterItems(master, bus())[shown], "Studio A");
    cpl::testing::writeScreenshot(window(), "bus-panel-renamed");
}

// The boxes show the bus's values, or no text while the bus lists no device.
::testing::AssertionResult showsTheBus(BusGeneralComponent& general, const reference<event_bus>& bus) {
    ytar::vesk::global_guard lock;
    juce::ComboBox& rate = general.rateBox();
    juce::ComboBox& sync = general.syncBox();
    if (bus->empty()) {
        if (rate.getText().isEmpty() && sync.getText().isEmpty() && general.masterBox().getNumItems() == 0)
            return ::testing::AssertionSuccess();
    } else if (rate.getSelectedId() == int(bus->clock()) + 1 && sync.getSelectedId() == int(bus->sync()) + 1) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "rate box " << rate.getText() << ", sync box " << sync.getText()
                                         << "; the bus: rate " << bus->clock() << ", sync " << bus->sync();
}

TEST_F(BusTab, UnpluggingTheMasterOrAResetLeavesItShowingTheBus) {
    ASSERT_NO_FATAL_FAILURE(open());
    const uint64_t master = bus()->master();
    ASSERT_NE(master, 0u);
    char guid[24];
    std::snprintf(guid, sizeof guid, "0x%016llx", (unsigned long long)master);
    ASSERT_EQ(host.simctl(std::string("remove ") + guid), 0);
    ASSERT_TRUE(dispatchUntil([&] { return bus()->master() != master && bus()->master() != 0; }));
    ASSERT_TRUE(platform::host::testing::waitDriverIdle(1));
    settle();
    EXPECT_TRUE(general().isEnabled());
    EXPECT_TRUE(showsTheBus(general(), bus()));

    ASSERT_EQ(host.simctl("reset"), 0);
    ASSERT_TRUE(platform::host::testing::waitDriverIdle(1));
    juce::ComboBox& rate = general().rateBox();
    rate.setSelectedId(rate.getItemId(0), juce::sendNotificationSync);
    ASSERT_TRUE(follows(rate, [&] { return int(bus()->clock()); }, rate.getItemId(0) - 1));
    EXPECT_TRUE(general().isEnabled());
    EXPECT_EQ(info().driverLabel().getText(), "Driver version: \n3.5.3.8786");
}

TEST_F(BusTab, TheDriverGoneEmptiesAndDisablesBothTabs) {
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(info().driverLabel().getText(), "Driver version: \n3.5.3.8786");
    ASSERT_TRUE(host.terminateDriverService());
    ASSERT_TRUE(dispatchUntil([&] { return !general().isEnabled(); }));
    settle();
    EXPECT_EQ(general().rateBox().getNumItems(), 0);
    EXPECT_EQ(general().syncBox().getNumItems(), 0);
    EXPECT_EQ(general().opModeBox().getText(), "");
    EXPECT_EQ(general().masterBox().getTooltip(), BusGeneralComponent::kNoMasterTip);
    EXPECT_EQ(info().driverLabel().getText(), "Driver version: \n- unknown -  no devices found.");
    EXPECT_EQ(info().libraryLabel().getText(), "PAL version: \n3.5.3.8786");
}

TEST_F(BusTab, TheDriverBackShowsTheNewBusWholeAndEnabled) {
    ASSERT_NO_FATAL_FAILURE(open(5));
    const reference<event_bus> before = bus();
    ASSERT_TRUE(host.terminateDriverService());
    ASSERT_TRUE(dispatchUntil([&] { return !general().isEnabled(); }));
    ASSERT_TRUE(host.publishDriverService());
    ASSERT_TRUE(dispatchUntil([&] { return panelsShowFirstBus() && bus().get() != before.get(); }));
    ASSERT_TRUE(platform::host::testing::waitDriverIdle(5));
    juce::ComboBox& master = general().masterBox();
    ASSERT_TRUE(dispatchUntil([&] {
        return general().isEnabled() && master.getNumItems() == 5 && master.getSelectedId() > 0 &&
               general().lockStatus().isShowingDevice() &&
               showsTheBus(general(), bus()) && general().opModeBox().getSelectedId() == int(bus()->op_mode()) + 1;
    })) << "enabled " << general().isEnabled() << ", master box " << master.getNumItems() << " items, "
        << showsTheBus(general(), bus()).message() << ", mode '" << general().opModeBox().getText() << "'";
    for (juce::ComboBox* box : {&general().rateBox(), &general().syncBox(), &master, &general().opModeBox()})
        EXPECT_TRUE(box->isEnabled()) << box->getName();
    EXPECT_EQ(info().driverLabel().getText(), "Driver version: \n3.5.3.8786");

    // A choice goes to the new bus.
    juce::ComboBox& rate = general().rateBox();
    const int other = rate.getSelectedId() == 1 ? 2 : 1;
    rate.setSelectedId(other, juce::sendNotificationSync);
    EXPECT_TRUE(follows(rate, [&] { return int(bus()->clock()); }, other - 1));
    cpl::testing::writeScreenshot(window(), "bus-panel-driver-back");
}

// The simulated machine killed under the panel is what a Mac program sees
// when its driver is unloaded: the driver's service terminates and the
// panels empty, so no stale clock or rate is shown and no choice stands.
// Started again, the machine is found with no call of the test's and its
// bus is shown again, with the panel among its programs.
TEST_F(BusTab, TheMachineKilledEmptiesThePanelsAndFoundAgainShowsItsBus) {
    ASSERT_NO_FATAL_FAILURE(open());
    DeviceWindow& devices = *content().getDeviceWindow();
    const auto rowsShowDevices = [&] {
        for (int i = 0; i < devices.list().getNumRows(); ++i)
            if (DeviceRowComponent* row = devices.list().getRow(i); row && row->hasDevice()) return true;
        return false;
    };
    ASSERT_TRUE(general().lockStatus().isShowingDevice());
    ASSERT_TRUE(host.kill());
    ASSERT_TRUE(dispatchUntil([&] {
        return !general().isEnabled() && !busWindow().isShowingBus() && !devices.isShowingBus() && !rowsShowDevices();
    }));
    settle();
    EXPECT_EQ(general().rateBox().getNumItems(), 0);
    EXPECT_EQ(general().opModeBox().getText(), "");
    EXPECT_FALSE(general().lockStatus().isShowingDevice());
    cpl::testing::writeScreenshot(window(), "machine-killed");

    ASSERT_TRUE(host.start({"-n", "2"}));
    ASSERT_TRUE(dispatchUntil([&] { return panelsShowFirstBus() && rowsShowDevices(); }));
    std::string clients;
    EXPECT_EQ(host.simctl("clients", &clients), 0);
    EXPECT_NE(clients.find("1 user clients"), std::string::npos) << clients;
    ASSERT_TRUE(platform::host::testing::waitDriverIdle(2));
    settle();
    cpl::testing::writeScreenshot(window(), "machine-found-again");
}

// Another client of the driver that asks for one rate after the other until
// it is stopped, so that the bus's reports keep coming.
class RateChanger {
public:
    RateChanger() : m_thread([this] { run(); }) {}
    ~RateChanger() {
        m_stop = true;
        m_thread.join();
    }

private:
    void run() {
        io_iterator_t services = 0;
        if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("MUVVESK"), &services)) return;
        const io_service_t service = IOIteratorNext(services);
        IOObjectRelease(services);
        io_connect_t c = 0;
        const bool open = service && IOServiceOpen(service, mach_task_self(), 0, &c) == KERN_SUCCESS;
        if (service) IOObjectRelease(service);
        if (!open) return;
        for (uint32_t i = 0; !m_stop; ++i) {
            ytar::vesk::ioctl::BUS_CONFIG config{};
            size_t size = sizeof config;
            if (IOConnectCallStructMethod(c, kSelectorGetConfigInfo, nullptr, 0, &config, &size) != KERN_SUCCESS) break;
            config.rateIndex = i % 3;
            size = 0;
            IOConnectCallStructMethod(c, kSelectorSetConfigInfo, &config, sizeof config, nullptr, &size);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        IOServiceClose(c);
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(BusTab, ClosingWhileTheBusReportsLeavesNoCallbackBehind) {
    ASSERT_NO_FATAL_FAILURE(open());
    // The reports reach the pages on the library's thread while they go;
    // each page leaves its bus before its members go.
    RateChanger changer;
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(dispatchUntil([&] { return general().rateBox().getSelectedId() > 0; }));
        stopPanel();
        startPanel();
        ASSERT_TRUE(dispatchUntil([&] { return panelsShowFirstBus(); }));
    }
}

// The pages on a bus of their own, without the machine, in the
// application's look.
class BusPages : public ::testing::Test {
protected:
    void SetUp() override {
        machine.resetSettings();
        look = std::make_unique<YTARLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());
        bus = new event_bus;
    }
    void TearDown() override {
        bus->unmount();
        bus = nullptr;
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }

    cpl::testing::TestMachine machine;
    std::unique_ptr<YTARLookAndFeel> look;
    reference<event_bus> bus;
};

// A page goes while the library's thread reports to it without pause: it
// must be out of the bus's listeners before its members go.
TEST_F(BusPages, LeaveTheirBusBeforeTheirMembersGo) {
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        while (!stop) {
            bus->update_clock_caps();
            bus->update_sync_names();
            bus->update_master();
        }
    });
    for (int i = 0; i < 20; ++i) {
        auto general = std::make_unique<BusGeneralComponent>();
        auto info = std::make_unique<BusInfoComponent>();
        general->show(bus);
        info->show(bus);
        dispatchPending();
        general.reset();
        info.reset();
    }
    stop = true;
    reporter.join();
}

// The bus mounts its listeners again after each restart; the panel's pages
// stay listed once, so one detach takes a page off the bus for good.
TEST_F(BusPages, AreAttachedOnceHoweverOftenTheBusMounts) {
    BusWindow window;
    window.show(bus);
    for (int i = 0; i < 3; ++i) bus->mount();
    dispatchPending();
    EXPECT_TRUE(window.general().isEnabled());
    bus->detach(&window.general());
    dispatchPending();
    bus->mount();
    dispatchPending();
    EXPECT_FALSE(window.general().isEnabled());
}

TEST_F(BusTab, AFailedChangeIsLoggedAndTheNextOneGoesThrough) {
    ASSERT_NO_FATAL_FAILURE(open());
    juce::ComboBox& rate = general().rateBox();
    const int before = int(bus()->clock());
    const int other = before == 2 ? 1 : 2;
    ASSERT_TRUE(host.fault("call 4 error 1"));
    // The devices' rows log their news meanwhile (a lock the driver's restart
    // brings may come after the failure): the failure is among the lines
    // that follow the click.
    const int from = log.messages().size();
    const auto since = [&] {
        std::vector<std::string> lines;
        const juce::StringArray all = log.messages();
        for (int i = from; i < all.size(); ++i) lines.push_back(all[i].toStdString());
        return lines;
    };
    rate.setSelectedId(other + 1, juce::sendNotificationSync);
    ASSERT_TRUE(dispatchUntil(
        [&] { return ::testing::Value(since(), ::testing::Contains(::testing::HasSubstr("change failed"))); }));
    EXPECT_THAT(since(), ::testing::Contains(::testing::StartsWith("sample rate change failed: ")));
    EXPECT_EQ(int(bus()->clock()), before);
    EXPECT_EQ(rate.getSelectedId(), other + 1);  // the choice stands until the bus reports

    rate.setSelectedId(before + 1, juce::dontSendNotification);
    rate.setSelectedId(other + 1, juce::sendNotificationSync);
    EXPECT_TRUE(follows(rate, [&] { return int(bus()->clock()); }, other));
}

TEST_F(BusTab, InfoShowsTheVersionsTheVendorLinesAndTheLogo) {
    defaults = "<PROPERTIES><VALUE name=\"vendorInfo1\" val=\"Orvel and Tamsk Ltd.\"/>"
               "<VALUE name=\"vendorInfo3\" val=\"www.example.com\"/></PROPERTIES>";
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(info().libraryLabel().getText(), "PAL version: \n3.5.3.8786");
    EXPECT_EQ(info().driverLabel().getText(), "Driver version: \n3.5.3.8786");
    EXPECT_EQ(info().vendorLabel(0).getText(), "Orvel and Tamsk Ltd.");
    EXPECT_EQ(info().vendorLabel(1).getText(), "");
    EXPECT_EQ(info().vendorLabel(2).getText(), "www.example.com");
    EXPECT_TRUE(info().hasLogo());
    EXPECT_EQ(info().vendorLabel(0).getWidth(), info().getWidth() - 320);

    busWindow().tabs().setCurrentTabIndex(1);
    cpl::testing::writeScreenshot(window(), "bus-info");

    // Without its logo file the tab draws none.
    ASSERT_TRUE(machine->resources().getChildFile("logo.png").deleteFile());
    EXPECT_EQ(BusInfoComponent::loadLogo(), nullptr);
}

TEST(BusInfo, VersionWordGivesItsFieldsAndFlags) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0x83532252u, "3.5.3.8786"},
        {0x03532252u, "3.5.3.8786 local"},
        {0x63532252u, "3.5.3.8786 local preliminary instrumented"},
        {0xA3532252u, "3.5.3.8786 preliminary"},
        {0x9F5FFFFFu, "31.5.15.65535"},
        {0x80000000u, "0.0.0.0"},
    };
    for (const auto& [word, text] : cases) EXPECT_EQ(BusInfoComponent::versionText(word), text) << std::hex << word;
}

struct CapsCase {
    const char* caps;
    const char* defaults;  // the bundle's cpl.defs
    std::vector<const char*> rates;
    std::vector<const char*> sources;
    bool rateShown;
    bool syncShown;
};

class BusPanelCaps : public BusTab, public ::testing::WithParamInterface<CapsCase> {};

TEST_P(BusPanelCaps, OffersWhatTheMasterHasAndHidesASingleChoice) {
    const CapsCase& c = GetParam();
    defaults = c.defaults;
    ASSERT_NO_FATAL_FAILURE(open(0, interfaceWithCaps(c.caps)));
    const auto items = [](juce::ComboBox& box) {
        std::vector<std::string> texts;
        for (int i = 0; i < box.getNumItems(); ++i) texts.push_back(box.getItemText(i).toStdString());
        return texts;
    };
    EXPECT_THAT(items(general().rateBox()), ::testing::ElementsAreArray(c.rates));
    EXPECT_THAT(items(general().syncBox()), ::testing::ElementsAreArray(c.sources));
    EXPECT_EQ(general().rateBox().isVisible(), c.rateShown);
    EXPECT_EQ(general().syncBox().isVisible(), c.syncShown);
    EXPECT_EQ(general().rateLabel().isVisible(), c.rateShown);
    EXPECT_EQ(general().syncLabel().isVisible(), c.syncShown);
}

INSTANTIATE_TEST_SUITE_P(
    Caps, BusPanelCaps,
    ::testing::Values(
        // No 176.4 or 192 kHz; no TDIF among the sources.
        CapsCase{"0x1FBF001F", "", {"32kHz", "44.1kHz", "48kHz", "88.2kHz", "96kHz"},
                 {"AES 1", "AES 2", "AES 3", "AES 4", "AES Any", "ADAT", "Word Clock", "Internal"}, true, true},
        // A single source is hidden by the built-in default, a single rate
        // only when the defaults file asks for it.
        CapsCase{"0x10000004", "", {"48kHz"}, {"Internal"}, true, false},
        CapsCase{"0x10000004",
                 "<PROPERTIES><VALUE name=\"hideRatesIfSingle\" val=\"1\"/>"
                 "<VALUE name=\"hideSyncsIfSingle\" val=\"0\"/></PROPERTIES>",
                 {"48kHz"}, {"Internal"}, false, true}));
