// The firmware utilities tab against a simulated interface: the sectors it
// lists, the files it refuses, and the operations it starts, which act on
// the sector and device of the click whatever the user selects meanwhile.
#include "DeviceFirmwareComponent.h"
#include "FWProgressBackgroundThread.h"
#include "FirmwareTest.h"

namespace cpl::testing {
namespace {

using ytar::vesk::event_device;
using ytar::vesk::reference;
using Tab = DeviceFirmwareComponent;

constexpr auto version = firmwareVersion;
// The simulated interface runs application 3.5.1.7 of vendor 0x0A11CE; the
// product its GUID gives is 0.
constexpr uint32_t kVendor = 0x0A11CE;
constexpr uint32_t kProduct = 0;
constexpr uint32_t kRunning = version(3, 5) | 1 << 16 | 7;
constexpr int kOk = 1;
const std::string kCompatibility = "\n\nCompatibility with this firmware file cannot be guaranteed.\n\nContinue?";
const std::string kOlder = "Firmware is older than the current running version.\n\nContinue?";

class FirmwareTab : public FirmwareTabFixture<Tab> {
protected:
    void open() {
        ASSERT_NO_FATAL_FAILURE(start("[]", R"("appVersion": )" + std::to_string(kRunning)));
        machine->resetSettings();
        showTab(600, 400);
    }

    void select(const std::string& sector) {
        for (size_t i = 0; i < tab->sectors().size(); ++i)
            if (tab->sectors()[i].name == sector) tab->table().selectRow(int(i));
    }

    std::vector<std::string> sectorNames() const {
        std::vector<std::string> names;
        for (const auto& s : tab->sectors()) names.push_back(s.name);
        return names;
    }

    void click(juce::Button& button) { tab->buttonClicked(&button); }
};

TEST_F(FirmwareTab, ListsTheSectorsAndShowsTheRunningFirmware) {
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(sectorNames(), (std::vector<std::string>{"redboot", "vesk", "fis directory", "redboot config"}));
    EXPECT_EQ(tab->getNumRows(), 6);
    EXPECT_EQ(tab->runningLabel().getText(), "Running info: Vendor:a11ce, Product:0, SDK: 3.0.4.0, app: 3.5.1.7");
    EXPECT_TRUE(tab->infoLabel().getText().endsWith(",  Unique Id: 0A11CE0400000001"));
    select("vesk");
    EXPECT_EQ(tab->sectorNameEditor().getText(), "vesk");
    EXPECT_TRUE(writeScreenshot(*tab, "device-firmware").existsAsFile());
    // The boot loader's own sectors are no names to upload to.
    select("redboot config");
    EXPECT_TRUE(tab->sectorNameEditor().isEmpty());
}

// Over 0x20000 bytes, a file is checked against the running firmware; the
// user turning down the question stops the upload before anything is sent.
struct Refusal {
    const char* name;
    uint32_t vendor, product, appVersion;  // vendor 0: no identity in the file
    std::string question;
};

class FirmwareTabRefusal : public FirmwareTab, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FirmwareTabRefusal, StopsTheUploadAtItsQuestion) {
    const Refusal& r = GetParam();
    ASSERT_NO_FATAL_FAILURE(open());
    // A file that passes every check is read first: what was read of it must
    // not speak for the next file.
    choose(writeFirmware("good.bin", Tab::kCheckedFileSize + 1, kVendor, kProduct, version(4, 0)));
    choose(writeFirmware("tested.bin", Tab::kCheckedFileSize + 1, r.vendor, r.product, r.appVersion));
    if (r.vendor == 0) {
        EXPECT_EQ(tab->fileLabel().getText(), "File info: unknown image version info");
    }
    tab->sectorNameEditor().setText("fresh");
    modal.answer = [&](const std::string& text) { return text == r.question ? 0 : kOk; };
    click(tab->uploadButton());
    EXPECT_EQ(modal.boxes, std::vector<std::string>{r.question});
    EXPECT_TRUE(modal.statusLines.empty());
    EXPECT_FALSE(image(listed()->firmware_images(), "fresh"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirmwareTabRefusal,
    ::testing::Values(
        Refusal{"WrongVendor", 0x123456, kProduct, version(4, 0),
                "Manufacturer information from selected file does not match the device." + kCompatibility},
        Refusal{"NoIdentity", 0, 0, 0,
                "Cannot determine manufacturer information from selected file." + kCompatibility},
        Refusal{"WrongProduct", kVendor, 5, version(4, 0),
                "Product ID information from selected file does not match the device." + kCompatibility},
        Refusal{"OlderMinor", kVendor, kProduct, version(3, 2), kOlder},
        Refusal{"OlderMajor", kVendor, kProduct, version(2, 9), kOlder}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(FirmwareIdentity, OlderComparesMajorThenMinorOnly) {
    const Tab::Identity running = Tab::Identity::version(version(3, 5) | 0x00090009);
    EXPECT_FALSE(Tab::Identity::version(version(4, 0)).olderThan(running));
    EXPECT_FALSE(Tab::Identity::version(version(3, 5)).olderThan(running));
    EXPECT_TRUE(Tab::Identity::version(version(3, 2)).olderThan(running));
    EXPECT_TRUE(Tab::Identity::version(version(2, 9)).olderThan(Tab::Identity::version(version(3, 0))));
}

// Replacing a sector on a loader that cannot replace: confirmed, uploaded,
// the old sector deleted and created anew with the uploaded length. The
// flash re-read and another row selected while the progress window is up
// move none of it, and a file of 0x20000 bytes is not checked at all.
TEST_F(FirmwareTab, ReplacesTheConfirmedSectorWhateverIsSelectedMeanwhile) {
    ASSERT_NO_FATAL_FAILURE(open());
    const juce::File file = writeFirmware("image.bin", Tab::kCheckedFileSize, 0x123456, 7, version(0, 1));
    choose(file);
    select("vesk");
    const auto boot = image(listed()->firmware_images(), "redboot");
    std::vector<std::string> listedDuringUpload;
    modal.onProgressWindow = [&](juce::Component&) {
        // The message thread reads the flash while the worker drives the
        // loader; neither disturbs the other.
        click(tab->readButton());
        if (modal.statusLines.size() == 1) listedDuringUpload = sectorNames();
        select("redboot");
    };
    click(tab->uploadButton());
    EXPECT_EQ(listedDuringUpload, (std::vector<std::string>{"redboot", "vesk", "fis directory", "redboot config"}));
    EXPECT_EQ(modal.boxes, std::vector<std::string>{"Confirm overwriting sector: vesk"});
    using Worker = FWProgressBackgroundThread;
    EXPECT_EQ(modal.statusLines,
              (std::vector<std::string>{Worker::statusLine(Worker::kUpload, file.getFullPathName(), {}).toStdString(),
                                        "Deleting sector vesk ...", "Creating sector vesk ..."}));
    const auto images = listed()->firmware_images();
    const auto vesk = image(images, "vesk");
    ASSERT_TRUE(vesk);
    EXPECT_EQ(vesk->length, uint32_t(Tab::kCheckedFileSize));
    ASSERT_TRUE(image(images, "redboot"));
    EXPECT_EQ(image(images, "redboot")->length, boot->length);
    // The tab shows the flash as the update left it.
    EXPECT_EQ(sectorNames().size(), images.size());
    EXPECT_TRUE(tab->sectorNameEditor().isEmpty());
}

TEST_F(FirmwareTab, DeletesTheConfirmedSectorWhateverIsSelectedMeanwhile) {
    ASSERT_NO_FATAL_FAILURE(open());
    select("vesk");
    modal.answer = [&](const std::string&) {
        select("redboot");
        return kOk;
    };
    click(tab->deleteButton());
    EXPECT_EQ(modal.boxes, std::vector<std::string>{"Confirm deleting sector: vesk\n\n"});
    EXPECT_EQ(modal.statusLines, std::vector<std::string>{"Deleting sector vesk ..."});
    EXPECT_EQ(sectorNames(), (std::vector<std::string>{"redboot", "fis directory", "redboot config"}));
}

// Names that are refused before anything runs, with the box that says why.
TEST_F(FirmwareTab, RefusesMissingAndProtectedNames) {
    ASSERT_NO_FATAL_FAILURE(open());
    choose(writeFirmware("image.bin", 3000, kVendor, kProduct, version(4, 0)));
    const std::string noName = "Please select a sector or enter a sector name.\n\n";
    struct Case {
        juce::Button* button;
        const char* name;
        std::string box;
    };
    const std::vector<Case> cases = {
        {&tab->uploadButton(), "", noName},
        {&tab->uploadButton(), "REDBOOT CONFIG", "Overwriting of Redboot config area not allowed."},
        {&tab->uploadButton(), "Fis Directory", "Overwriting of FIS directory not allowed."},
        {&tab->deleteButton(), "", noName},
        {&tab->deleteButton(), "RedBoot",
         "Deletion of this sector is prohibited.\n\nIf you want to replace the RedBoot flash sector file, use the\n"
         "upload feature and provide a (ROM-able) RedBoot image."},
        {&tab->deleteButton(), "fis directory", "Deletion of this sector is prohibited."},
    };
    for (const Case& c : cases) {
        modal.boxes.clear();
        tab->sectorNameEditor().setText(c.name);
        click(*c.button);
        EXPECT_EQ(modal.boxes, std::vector<std::string>{c.box}) << c.name;
    }
    EXPECT_TRUE(modal.statusLines.empty());
    EXPECT_EQ(sectorNames(), (std::vector<std::string>{"redboot", "vesk", "fis directory", "redboot config"}));
}

}  // namespace
}  // namespace cpl::testing
