// The firmware loader tab against a simulated interface: the sector the
// settings name, the warnings that stop an upload, and the whole update,
// which restarts the interface only once every flash step has succeeded.
#include "DeviceSimpleFirmwareComponent.h"
#include "FWProgressBackgroundThread.h"
#include "FirmwareTest.h"

namespace cpl::testing {
namespace {

using platform::host::testing::eventually;
using ytar::vesk::event_device;
using ytar::vesk::reference;
using Tab = DeviceSimpleFirmwareComponent;
using Worker = FWProgressBackgroundThread;

// The simulated interface's GUID gives vendor 0x0A11CE and product 0; it
// runs application 3.5.1.7 from its image "vesk".
constexpr uint32_t kVendor = 0x0A11CE;
constexpr uint32_t kProduct = 0;
constexpr uint32_t kRunning = firmwareVersion(3, 5) | 1 << 16 | 7;
constexpr uint32_t kNewer = firmwareVersion(4, 0) | 2 << 16 | 9;
constexpr uint32_t kFileBytes = 40000;
constexpr int kOk = 1;

const std::string kCompatibility = "\n\nCompatibility with this firmware file cannot be guaranteed.\n\nContinue?";
const std::string kNoVendor = "Cannot determine manufacturer information from selected file." + kCompatibility;
const std::string kOtherVendor = "Manufacturer information from selected file does not match the device." + kCompatibility;
const std::string kOtherProduct = "Product ID information from selected file does not match the device." + kCompatibility;
const std::string kOlder = "Firmware is older than the current running version.\n\nContinue?";
const std::string kRefused = "This utility does not allow upload after the previous warnings.\n\nUpload cancelled.";
const std::string kCannotUpdate = "\n\nThe utility cannot update your firmware application.";

std::string setting(const std::string& name, const std::string& value) {
    return "<VALUE name=\"" + name + "\" val=\"" + value + "\"/>";
}

// The tab as the device panel shows it: on the tab area's colour.
struct TabArea : juce::Component {
    void paint(juce::Graphics& g) override { g.fillAll(findColour(YTARLookAndFeel::DeviceTabArea)); }
};

class SimpleFirmwareTab : public FirmwareTabFixture<Tab> {
protected:
    // The interface with the images "redboot", "vesk" and "fis directory",
    // the loader capability word given, and the panel's settings given (as
    // VALUE elements) over the built-in ones.
    void open(const std::string& settings = {}, uint32_t capabilities = 0, const std::string& scripts = "[]") {
        ASSERT_NO_FATAL_FAILURE(start(scripts, R"("appVersion": )" + std::to_string(kRunning) +
                                                   R"(, "capabilities": )" + std::to_string(capabilities) +
                                                   R"(, "runImage": "vesk", "images": [)"
                                                   R"({"name": "redboot", "flashAddress": 0, "length": 65536},)"
                                                   R"({"name": "vesk", "flashAddress": 65536, "length": 262144},)"
                                                   R"({"name": "fis directory", "flashAddress": 327680,)"
                                                   R"( "length": 4096}])"));
        machine->writeDefaults("<PROPERTIES>" + settings + "</PROPERTIES>");
        machine->resetSettings();
        showTab(480, 310);
        before = image(listed()->firmware_images(), "vesk");
    }

    // A file that passes every check, then the one given: what was read of
    // the first must not speak for the second.
    void chooseAfterAGoodOne(const juce::File& file) {
        choose(writeFirmware("good.bin", kFileBytes, kVendor, kProduct, kNewer));
        choose(file);
    }

    void upload() { tab->buttonClicked(&tab->uploadButton()); }

    // The interface kept its image and was not restarted.
    void expectUntouched() {
        EXPECT_EQ(restarts(), 0);
        const reference<event_device> device = listed();
        ASSERT_TRUE(device);
        const auto now = image(device->firmware_images(), "vesk");
        ASSERT_TRUE(now && before);
        EXPECT_EQ(now->flashAddress, before->flashAddress);
        EXPECT_EQ(now->length, before->length);
        ytar::vesk::global_guard lock;
        EXPECT_EQ(device->m_app_info.appVersion, kRunning);
    }

    std::optional<ytar::vesk::FL_GET_IMAGE_DESC_RETURN> before;
};

TEST_F(SimpleFirmwareTab, ShowsTheDeviceTheFileAndOnRequestTheDetails) {
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(tab->getName(), "Device Simple Firmware");
    EXPECT_EQ(tab->infoLabel().getText(),
              juce::String("Nickname: " + listed()->cached_nickname() + "\nUnique Id: 0A11CE0400000001"));
    EXPECT_EQ(tab->sectorLabel().getText(), "Replacing firmware application: vesk");
    EXPECT_EQ(tab->runningLabel().getText(), "Running info: Vendor:a11ce, Product:0, SDK: 3.0.4.0\n app: 3.5.1.7");
    EXPECT_EQ(tab->fileLabel().getText(), "File info: file not selected.");
    choose(writeFirmware("image.bin", kFileBytes, kVendor, kProduct, kNewer));
    EXPECT_EQ(tab->fileLabel().getText(), "File info: Vendor:a11ce, Product:0, SDK: 3.4.0.0\n app: 4.0.2.9");
    EXPECT_FALSE(tab->runningLabel().isVisible());
    TabArea area;
    area.setBounds(tab->getBounds());
    area.addAndMakeVisible(*tab);
    EXPECT_TRUE(writeScreenshot(area, "device-simple-firmware").existsAsFile());

    tab->detailsToggle().triggerClick();
    dispatchPending();
    for (juce::Label* l : {&tab->sectorLabel(), &tab->runningLabel(), &tab->fileLabel()}) {
        EXPECT_TRUE(l->isVisible()) << l->getName();
    }
    EXPECT_TRUE(writeScreenshot(area, "device-simple-firmware-details").existsAsFile());
    tab->detailsToggle().triggerClick();
    dispatchPending();
    EXPECT_FALSE(tab->fileLabel().isVisible());

    choose(juce::File(path("missing.bin")));
    EXPECT_EQ(tab->fileLabel().getText(), "File info: file not selected");
    area.removeChildComponent(tab.get());
}

// The product's own key, by its id in decimal, over the default one.
struct SectorKeys {
    const char* name;
    std::string settings;
    const char* target;
};
void PrintTo(const SectorKeys& c, std::ostream* os) { *os << c.name; }

class SimpleFirmwareSector : public SimpleFirmwareTab, public ::testing::WithParamInterface<SectorKeys> {};

TEST_P(SimpleFirmwareSector, IsTheProductsOverTheDefault) {
    ASSERT_NO_FATAL_FAILURE(open(GetParam().settings));
    EXPECT_EQ(tab->targetSector(), GetParam().target);
    EXPECT_EQ(tab->sectorLabel().getText(), juce::String("Replacing firmware application: ") + GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SimpleFirmwareSector,
    ::testing::Values(
        SectorKeys{"ProductKey", setting("frmwSector0000", "redboot") + setting("defaultFrmwSector", "boot"), "redboot"},
        SectorKeys{"EmptyProductKey", setting("frmwSector0000", "") + setting("defaultFrmwSector", "fis directory"),
                   "fis directory"},
        SectorKeys{"OtherProductsKey", setting("frmwSector0005", "redboot"), "vesk"}),
    [](const ::testing::TestParamInfo<SectorKeys>& info) { return std::string(info.param.name); });

// Each check that stops an upload, with the boxes it shows (a question
// named in `cancel` is turned down, any other accepted); nothing is sent.
struct Warning {
    const char* name;
    std::string settings;
    bool file;  // else nothing is chosen
    uint32_t vendor, product, appVersion;  // vendor 0: no identity in the file
    std::string cancel;
    std::vector<std::string> boxes;
};
void PrintTo(const Warning& c, std::ostream* os) { *os << c.name; }

class SimpleFirmwareWarning : public SimpleFirmwareTab, public ::testing::WithParamInterface<Warning> {};

TEST_P(SimpleFirmwareWarning, StopsTheUploadBeforeAnythingIsSent) {
    const Warning& w = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(w.settings));
    if (w.file) chooseAfterAGoodOne(writeFirmware("tested.bin", kFileBytes, w.vendor, w.product, w.appVersion));
    modal.answer = [&](const std::string& text) { return text == w.cancel ? 0 : kOk; };
    upload();
    EXPECT_EQ(modal.boxes, w.boxes);
    EXPECT_TRUE(modal.statusLines.empty());
    expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Checks, SimpleFirmwareWarning,
    ::testing::Values(
        Warning{"NoFile", {}, false, 0, 0, 0, {}, {"File not found.\n\nPlease choose a file to upload to flash.\n\n"}},
        Warning{"SectorDiffersInCase", setting("defaultFrmwSector", "Vesk"), true, kVendor, kProduct, kNewer, {},
                {"Sector not found: Vesk" + kCannotUpdate}},
        Warning{"NoSectorSet", setting("defaultFrmwSector", ""), true, kVendor, kProduct, kNewer, {},
                {"No firmware application sector is set for this device." + kCannotUpdate}},
        Warning{"NoIdentityTurnedDown", {}, true, 0, 0, 0, kNoVendor, {kNoVendor}},
        Warning{"NoIdentityAccepted", {}, true, 0, 0, 0, {}, {kNoVendor, kOlder, kRefused}},
        Warning{"OtherVendorTurnedDown", {}, true, 0x123456, kProduct, kNewer, kOtherVendor, {kOtherVendor}},
        Warning{"OtherVendorAccepted", {}, true, 0x123456, kProduct, kNewer, {}, {kOtherVendor, kRefused}},
        Warning{"OtherProductTurnedDown", {}, true, kVendor, 5, kNewer, kOtherProduct, {kOtherProduct}},
        Warning{"OlderMinorTurnedDown", {}, true, kVendor, kProduct, firmwareVersion(3, 4), kOlder, {kOlder}},
        Warning{"OlderMajorAccepted", {}, true, kVendor, kProduct, firmwareVersion(2, 9), {}, {kOlder, kRefused}}),
    [](const ::testing::TestParamInfo<Warning>& info) { return std::string(info.param.name); });

// A whole update: uploaded, the sector replaced (through a delete on a
// loader that cannot replace), the interface restarted; it comes back
// running the file, which its flash holds byte for byte.
struct Update {
    const char* name;
    uint32_t capabilities;
    std::string settings;
    uint32_t product;
    std::vector<std::string> boxes;
    bool deletes;
};
void PrintTo(const Update& c, std::ostream* os) { *os << c.name; }

class SimpleFirmwareUpdate : public SimpleFirmwareTab, public ::testing::WithParamInterface<Update> {};

TEST_P(SimpleFirmwareUpdate, RunsTheFileAfterTheReset) {
    const Update& u = GetParam();
    // Flash reads without the loader's default latency, so that the whole
    // flash comes back soon.
    ASSERT_NO_FATAL_FAILURE(open(u.settings, u.capabilities, R"([{"op": 7, "latencyUs": 0}, {"op": 8, "latencyUs": 0}])"));
    const juce::File file = writeFirmware("image.bin", kFileBytes, kVendor, u.product, kNewer);
    chooseAfterAGoodOne(file);
    upload();
    EXPECT_EQ(modal.boxes, u.boxes);
    std::vector<std::string> steps = {Worker::statusLine(Worker::kUpload, file.getFullPathName(), {}).toStdString()};
    if (u.deletes) steps.push_back("Deleting sector vesk ...");
    steps.push_back("Creating sector vesk ...");
    EXPECT_EQ(modal.statusLines, steps);
    EXPECT_EQ(restarts(), 1);

    reference<event_device> device;
    ASSERT_TRUE(eventually([&] {
        device = listed();
        ytar::vesk::global_guard lock;
        return device && device->m_app_info.appVersion == kNewer;
    }));
    const auto vesk = image(device->firmware_images(), "vesk");
    ASSERT_TRUE(vesk);
    EXPECT_EQ(vesk->length, kFileBytes);
    EXPECT_EQ(vesk->entryPoint, uint32_t(Worker::kAppEntryPoint));
    ASSERT_TRUE(Worker::perform({Worker::kDownload, path("flash.bin"), {}, 0, device, false}).ok);
    const std::string flash = contents(path("flash.bin"));
    ASSERT_GE(flash.size(), vesk->flashAddress + kFileBytes);
    EXPECT_TRUE(flash.substr(vesk->flashAddress, kFileBytes) == contents(file.getFullPathName().toStdString()));
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, SimpleFirmwareUpdate,
    ::testing::Values(Update{"ThroughADelete", 0, {}, kProduct, {}, true},
                      Update{"InPlace", 1, {}, kProduct, {}, false},
                      Update{"AfterAnAcceptedWarning", 0, setting("allowLoadAfterWarning", "1"), 5,
                             {kOtherProduct}, true}),
    [](const ::testing::TestParamInfo<Update>& info) { return std::string(info.param.name); });

// The panel showing no device while the upload runs changes nothing: the
// update ends and restarts the interface it started on.
TEST_F(SimpleFirmwareTab, FinishesOnTheUploadsDeviceWhateverTheTabShowsMeanwhile) {
    ASSERT_NO_FATAL_FAILURE(open());
    chooseAfterAGoodOne(writeFirmware("image.bin", kFileBytes, kVendor, kProduct, kNewer));
    modal.onProgressWindow = [&](juce::Component&) {
        if (modal.statusLines.size() == 1) tab->setShownDeviceGuid(0, bus());
    };
    upload();
    EXPECT_EQ(tab->getShownGuid(), 0u);
    EXPECT_TRUE(modal.boxes.empty());
    EXPECT_EQ(modal.statusLines.size(), 3u);
    EXPECT_EQ(restarts(), 1);
}

// A reset that the library fails is shown in a box; it never ends the
// program.
TEST_F(SimpleFirmwareTab, AFailedResetIsShown) {
    ASSERT_NO_FATAL_FAILURE(open());
    const reference<event_device> device = listed();
    ASSERT_EQ(host.simctl(std::string("remove ") + kFirmwareGuid), 0);
    ASSERT_TRUE(eventually([&] { return !listed(); }));
    EXPECT_FALSE(cpl::resetFirmware(*device, Tab::kTitle));
    ASSERT_EQ(modal.boxes.size(), 1u);
    EXPECT_EQ(modal.boxes[0].rfind("The device could not be reset: ", 0), 0u) << modal.boxes[0];
}

// A failure at any step stops the chain with the worker's box, which says
// what the steps that ran did: the interface is not restarted, and keeps
// its image unless a delete took it.
struct FailedStep {
    const char* name;
    const char* scripts;
    uint32_t capabilities;
    size_t steps;  // that ran, the failing one last
    std::string box;
    bool kept;     // the interface still holds its image
};
void PrintTo(const FailedStep& c, std::ostream* os) { *os << c.name; }

const std::string kDeletedText =
    "\n\nFirmware upload checksum failed.\nThe old firmware in sector vesk was deleted,\n"
    "and the new firmware was not written.\n\n"
    "Please try again and contact the device\nmanufacturer if the problem persists.";

class SimpleFirmwareFailure : public SimpleFirmwareTab, public ::testing::WithParamInterface<FailedStep> {
protected:
    // The box is what the user sees in front, with no progress window
    // shown, also once the framework has brought its modal windows to the
    // front, as a click on a window the box blocks makes it do.
    void expectInFront(juce::Component& box) {
        for (const char* when : {"as it opens", "brought to the front"}) {
            const std::vector<juce::Component*> shown = windowsOnScreen();
            ASSERT_FALSE(shown.empty()) << when;
            EXPECT_EQ(shown.back(), &box) << when << ": " << shown.back()->getName();
            for (juce::Component* window : shown) EXPECT_NE(window->getName(), Worker::kWindowTitle) << when;
            juce::ModalComponentManager::getInstance()->bringModalComponentsToFront();
        }
        writeScreenCapture(box.getScreenBounds().expanded(60), juce::String("firmware-failure-") + GetParam().name);
    }
};

TEST_P(SimpleFirmwareFailure, IsShownInFrontAndLeavesNoReset) {
    const FailedStep& f = GetParam();
    ASSERT_NO_FATAL_FAILURE(open({}, f.capabilities, f.scripts));
    chooseAfterAGoodOne(writeFirmware("image.bin", kFileBytes, kVendor, kProduct, kNewer));
    modal.onBox = [&](juce::Component& box) { expectInFront(box); };
    upload();
    EXPECT_EQ(modal.boxes, std::vector<std::string>{f.box});
    EXPECT_EQ(modal.statusLines.size(), f.steps);
    if (f.kept) {
        expectUntouched();
    } else {
        EXPECT_EQ(restarts(), 0);
        EXPECT_FALSE(image(listed()->firmware_images(), "vesk"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SimpleFirmwareFailure,
    ::testing::Values(FailedStep{"Upload", R"([{"op": 4, "error": 3}])", 0, 1, kChecksumText, true},
                      FailedStep{"Delete", R"([{"op": 1, "error": 3}])", 0, 2, kChecksumText, true},
                      FailedStep{"Create", R"([{"op": 2, "error": 3}])", 1, 2, kChecksumText, true},
                      FailedStep{"CreateAfterTheDelete", R"([{"op": 2, "error": 3}])", 0, 3, kDeletedText, false}),
    [](const ::testing::TestParamInfo<FailedStep>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cpl::testing
