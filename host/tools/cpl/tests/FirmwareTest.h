// What the firmware tests share: one simulated interface in muvx-simhost
// with its loader and flash, the library that lists it, and a driver of the
// modal windows that stack up, through the framework's modal component
// manager.
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CplTest.h"
#include "DriverIdle.h"
#include "FWProgressBackgroundThread.h"
#include "PanelWatch.h"
#include "SimHostProcess.h"
#include "VeskImageFile.h"
#include "juce_YTARLookAndFeel.h"
#include "ytar_vesk_pal.h"

namespace cpl::testing {

constexpr const char* kFirmwareGuid = "0x0A11CE0400000001";

// The version word of an application major.minor.
constexpr uint32_t firmwareVersion(uint32_t major, uint32_t minor) { return major << 24 | minor << 20; }

// A file of `bytes` bytes that no two offsets near each other share.
inline juce::String writeImageFile(const std::string& path, uint32_t bytes) {
    std::string image(bytes, '\0');
    for (uint32_t i = 0; i < bytes; ++i) image[i] = char(i * 7 + (i >> 8));
    std::ofstream(path, std::ios::binary) << image;
    return path;
}

// Such a file whose application info comes first, or with none when vendor
// is 0.
inline juce::File writeFirmwareFile(const std::string& path, uint32_t bytes, uint32_t vendor, uint32_t product,
                                    uint32_t appVersion) {
    const juce::File file(writeImageFile(path, bytes));
    if (vendor == 0) return file;
    std::string info = std::string(::vesk::kImageBinaryMarker) + "\n";
    for (uint32_t w : {firmwareVersion(3, 4), appVersion, vendor, product})
        for (int b = 0; b < 4; ++b) info += char(w >> 8 * b);
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(info.data(), std::streamsize(info.size()));
    return file;
}

// The worker's box for a loader failure that left the flash as it was.
const std::string kChecksumText =
    "\n\nFirmware upload checksum failed.\nThe device firmware will not be changed.\n\n"
    "Please try again and contact the device\nmanufacturer if the problem persists.";

inline std::string messageOf(const juce::Component& box) {
    return box.getDescription().fromFirstOccurrenceOf(box.getName() + ". ", false, false).toStdString();
}

// Leaves each progress window to its worker, noting its status line when it
// first shows, and answers every message box above it: with `answer`'s code
// for the box's text (1 is OK), else 0.
class ModalDriver : private juce::Timer {
public:
    ModalDriver() { startTimer(5); }
    ~ModalDriver() override { stopTimer(); }

    std::vector<std::string> statusLines;
    std::vector<std::string> boxes;
    // Called with each progress window when it first shows.
    std::function<void(juce::Component&)> onProgressWindow;
    // Called with each box before it is answered.
    std::function<void(juce::Component&)> onBox;
    // Called with each box's text before it is answered.
    std::function<int(const std::string&)> answer;

private:
    void timerCallback() override {
        juce::ModalComponentManager* modal = juce::ModalComponentManager::getInstance();
        if (modal->getNumModalComponents() == 0) return;
        juce::Component* top = modal->getModalComponent(0);
        if (top->getName() == FWProgressBackgroundThread::kWindowTitle) {
            if (top == m_progress.getComponent()) return;
            m_progress = top;
            statusLines.push_back(messageOf(*top));
            if (onProgressWindow) onProgressWindow(*top);
            return;
        }
        const std::string text = messageOf(*top);
        boxes.push_back(text);
        if (onBox) onBox(*top);
        top->exitModalState(answer ? answer(text) : 0);
    }

    juce::Component::SafePointer<juce::Component> m_progress;
};

class FirmwareFixture : public GuiTest {
protected:
    using TheLibrary = ytar::vesk::system<ytar::vesk::event_bus>;

    // One interface with the default flash ("redboot", "vesk", "fis
    // directory", "redboot config"), the loader scripts given, as a JSON
    // list, and further loader keys, as JSON members.
    void start(const std::string& scripts = "[]", const std::string& loaderKeys = {}) {
        const std::string file = host.root() + "/device.json";
        std::ofstream(file) << R"({"guid": ")" << kFirmwareGuid << R"(", "loader": {"scripts": )" << scripts
                            << (loaderKeys.empty() ? "" : ", ") << loaderKeys << "}}";
        unsetenv("MUVX_SIMHOST_SOCKET");
        ASSERT_TRUE(host.start({"-n", "0", "-d", file}));
        started = true;
        setenv("MUVX_SIMHOST_SOCKET", host.socket().c_str(), 1);
        machine = std::make_unique<TestMachine>(host.root());
        ASSERT_TRUE(platform::host::testing::waitDriverIdle(1));
        library = TheLibrary::static_create<TheLibrary>();
        ASSERT_TRUE(platform::host::testing::eventually([&] { return bool(listed()); }));
    }

    void TearDown() override {
        if (library) library->close();
        library = nullptr;
        unsetenv("MUVX_SIMHOST_SOCKET");
        if (started) {
            EXPECT_TRUE(host.stop());
        }
        if (HasFailure()) std::cerr << "--- muvx-simhost's stderr\n" << host.errors() << "---\n";
    }

    // The library's device of the interface, or an empty reference.
    ytar::vesk::reference<ytar::vesk::event_device> listed() const {
        ytar::vesk::global_guard lock;
        ytar::vesk::reference<ytar::vesk::event_device> d;
        if (library && !library->empty() && !library->front()->empty()) d = library->front()->front();
        return d;
    }

    ytar::vesk::reference<ytar::vesk::event_bus> bus() const {
        ytar::vesk::global_guard lock;
        return library->front();
    }

    std::string path(const std::string& name) const { return host.root() + "/" + name; }

    // A count that the interface's loader reports ("operations", "tests",
    // "test mode", "restarts"); -1 when the host gives none.
    long long loaderCount(const std::string& key) const {
        std::string out;
        if (host.simctl(std::string("loader ") + kFirmwareGuid, &out) != 0) return -1;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key + " ", 0) == 0) return std::stoll(line.substr(key.size() + 1));
        return -1;
    }
    // How often the interface's loader restarted it.
    int restarts() const { return int(loaderCount("restarts")); }

    juce::String writeImage(const std::string& name, uint32_t bytes) const { return writeImageFile(path(name), bytes); }
    juce::File writeFirmware(const std::string& name, uint32_t bytes, uint32_t vendor, uint32_t product,
                             uint32_t appVersion) const {
        return writeFirmwareFile(path(name), bytes, vendor, product, appVersion);
    }

    static std::string contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static std::optional<ytar::vesk::FL_GET_IMAGE_DESC_RETURN> image(
        const std::vector<ytar::vesk::FL_GET_IMAGE_DESC_RETURN>& images, const std::string& name) {
        for (const auto& d : images)
            if (ytar::vesk::event_device::text(d.name, sizeof d.name) == name) return d;
        return std::nullopt;
    }

    platform::host::testing::SimHostProcess host;
    bool started = false;
    std::unique_ptr<TestMachine> machine;
    ytar::vesk::reference<TheLibrary> library;
    ModalDriver modal;
};

// A firmware tab in the panel's look showing the interface, every box
// answered OK unless a test says otherwise.
template <class Tab>
class FirmwareTabFixture : public FirmwareFixture {
protected:
    // Once the machine runs and the settings are written.
    void showTab(int width, int height) {
        look = std::make_unique<YTARLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());
        tab = std::make_unique<Tab>();
        tab->setBounds(0, 0, width, height);
        tab->setShownDeviceGuid(std::stoull(kFirmwareGuid, nullptr, 16), bus());
        dispatchPending();
        modal.answer = [](const std::string&) { return 1; };
    }

    void TearDown() override {
        tab = nullptr;
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        FirmwareFixture::TearDown();
    }

    void choose(const juce::File& file) {
        tab->uploadChooser().setCurrentFile(file, false, juce::sendNotificationSync);
        dispatchPending();
    }

    std::unique_ptr<YTARLookAndFeel> look;
    std::unique_ptr<Tab> tab;
};

}  // namespace cpl::testing
