// The test tab against a simulated interface: the mode chosen reaches the
// loader once per click, through the worker behind its progress window, and
// a loader that refuses the command or never answers gives the tab's box.
#include "DeviceTestComponent.h"
#include "FirmwareTest.h"
#include "SimClock.h"
#include "juce_YTARLookAndFeel.h"


namespace cpl::testing {
namespace {

using platform::SimClock;
using Tab = DeviceTestComponent;

constexpr uint64_t kGuid = 0x0A11CE0400000001ull;
constexpr uint64_t kMs = 1000000;
constexpr uint32_t kRunning = 3u << 24 | 5u << 20 | 1u << 16 | 7;  // 3.5.1.7
const std::string kNotSupported = "This command is not supportd by the device.\n\n";

// What the interface's loader ran: its test operations and the last mode.
struct LoaderTests {
    uint64_t count = 0;
    uint64_t mode = 0;
};

// The panel's clock taken off the monotonic clock and moved on 100 ms at
// each tick of a message-loop timer, so that a loader's time-out comes soon
// in real time, and only while the message loop runs; it follows the
// monotonic clock again when this goes.
class FastClock : private juce::Timer {
public:
    FastClock() {
        SimClock::useManual(SimClock::now());
        startTimer(1);
    }
    ~FastClock() override {
        stopTimer();
        SimClock::useMonotonic();
    }

private:
    void timerCallback() override { SimClock::advance(100 * kMs); }
};

class TestTab : public FirmwareFixture {
protected:
    void open(const std::string& scripts = "[]") {
        ASSERT_NO_FATAL_FAILURE(start(scripts, R"("appVersion": )" + std::to_string(kRunning)));
        machine->resetSettings();
        look = std::make_unique<YTARLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());
        tab = std::make_unique<Tab>();
        tab->setBounds(0, 0, 600, 400);
        tab->setShownDeviceGuid(kGuid, bus());
        dispatchPending();
    }

    void TearDown() override {
        tab = nullptr;
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        FirmwareFixture::TearDown();
    }

    void choose(const std::string& mode) {
        juce::ComboBox& box = tab->modeBox();
        for (int i = 0; i < box.getNumItems(); ++i)
            if (box.getItemText(i) == juce::String(mode)) box.setSelectedItemIndex(i, juce::sendNotificationSync);
        ASSERT_EQ(box.getText(), juce::String(mode));
    }

    void click() { tab->buttonClicked(&tab->sendButton()); }

    LoaderTests loaderTests() const {
        const long long count = loaderCount("tests");
        const long long mode = loaderCount("test mode");
        EXPECT_TRUE(count >= 0 && mode >= 0);
        return {uint64_t(count), uint64_t(mode)};
    }

    std::unique_ptr<YTARLookAndFeel> look;
    std::unique_ptr<Tab> tab;
};

TEST_F(TestTab, ShowsTheDeviceAndSendsTheChosenModeOncePerClick) {
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_TRUE(tab->isEnabled());
    EXPECT_TRUE(tab->infoLabel().getText().startsWith("Nickname: "));
    EXPECT_TRUE(tab->infoLabel().getText().endsWith("\nUnique Id: 0A11CE0400000001"));
    EXPECT_EQ(tab->runningLabel().getText(), "Running info: Vendor:a11ce, Product:0, SDK: 3.0.4.0, app: 3.5.1.7");
    EXPECT_EQ(tab->modeBox().getText(), "test0");
    EXPECT_EQ(tab->modeBox().getNumItems(), Tab::kModes);
    EXPECT_EQ(tab->sendButton().getButtonText(), "Set Test Mode ");
    {
        // On its page, as the device panel shows it.
        juce::TabbedComponent page(juce::TabbedButtonBar::TabsAtTop);
        page.setTabBarDepth(35);
        page.addTab("Test", tab->findColour(YTARLookAndFeel::DeviceTabArea), tab.get(), false);
        page.setBounds(0, 0, 600, 435);
        EXPECT_TRUE(writeScreenshot(page, "device-test").existsAsFile());
        page.clearTabs();
    }

    ASSERT_NO_FATAL_FAILURE(choose("test7"));
    dispatchPending();
    EXPECT_EQ(loaderTests().count, 0u);
    click();
    EXPECT_EQ(modal.statusLines.size(), 1u);  // behind the worker's window
    EXPECT_TRUE(modal.boxes.empty());
    LoaderTests sent = loaderTests();
    EXPECT_EQ(sent.count, 1u);
    EXPECT_EQ(sent.mode, 7u);

    ASSERT_NO_FATAL_FAILURE(choose("test15"));
    click();
    sent = loaderTests();
    EXPECT_EQ(sent.count, 2u);
    EXPECT_EQ(sent.mode, 15u);
    EXPECT_TRUE(modal.boxes.empty());
}

// One box per failure, the tab's: the worker shows none of its own.
struct Failure {
    const char* name;
    const char* scripts;
    bool fastClock;  // the loader's time-out has to pass
};
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class TestTabFailure : public TestTab, public ::testing::WithParamInterface<Failure> {};

TEST_P(TestTabFailure, GivesTheSetTestModeBox) {
    const Failure& f = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(f.scripts));
    ASSERT_NO_FATAL_FAILURE(choose("test3"));
    {
        std::optional<FastClock> clock;
        if (f.fastClock) clock.emplace();
        const uint64_t start = SimClock::now();
        click();
        // The message loop ran on while the loader kept silent, up to the
        // end of its time-out.
        if (f.fastClock) {
            EXPECT_GT(SimClock::now() - start, 8192 * kMs);
        }
    }
    EXPECT_EQ(modal.statusLines.size(), 1u);
    EXPECT_EQ(modal.boxes, std::vector<std::string>{kNotSupported});
    EXPECT_EQ(loaderTests().count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loaders, TestTabFailure,
                         ::testing::Values(Failure{"Refuses", R"([{"op": 6, "error": 5}])", false},
                                           Failure{"NeverAnswers", R"([{"op": 6, "stuck": true}])", true}),
                         [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST_F(TestTab, WithoutADeviceIsDisabledAndSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(host.simctl(std::string("remove ") + kFirmwareGuid), 0);
    ASSERT_TRUE(dispatchUntil([&] { return !tab->isEnabled(); }));
    EXPECT_EQ(tab->getShownGuid(), 0u);
    EXPECT_EQ(tab->infoLabel().getText(), "Device not selected.");
    EXPECT_EQ(tab->runningLabel().getText(), "Running info: n/a");
    click();
    EXPECT_TRUE(modal.statusLines.empty());
    EXPECT_TRUE(modal.boxes.empty());
}

}  // namespace
}  // namespace cpl::testing
