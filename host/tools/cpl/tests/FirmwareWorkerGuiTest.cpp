// The firmware worker against a simulated interface in muvx-simhost: its
// modal windows are watched and answered through the framework's modal
// component manager as they stack up.
#include "FWProgressBackgroundThread.h"
#include "FirmwareTest.h"
#include "SimClock.h"

namespace cpl::testing {
namespace {

using platform::host::testing::eventually;
using Worker = FWProgressBackgroundThread;
using ytar::vesk::event_device;
using ytar::vesk::reference;

const std::string kCommunicationsText =
    "\n\nDevice communications error.\nThe device firmware will not be changed.\n\n"
    "Please try again and contact the device\nmanufacturer if the problem persists.";

double barOf(juce::Component& window) {
    for (juce::Component* child : window.getChildren())
        if (auto* bar = dynamic_cast<juce::ProgressBar*>(child))
            return bar->getAccessibilityHandler()->getValueInterface()->getCurrentValue();
    return -1.0;
}

class FirmwareWorker : public FirmwareFixture {};

TEST(FirmwareWorkerStatus, LinesAreCutToTheirOperationsLength) {
    const juce::String thirty = "abcdefghijklmnopqrstuvwxyz0123";
    EXPECT_EQ(Worker::statusLine(Worker::kDelete, {}, thirty), "Deleting sector abcdefghijklmnopqrstuvwx");
    EXPECT_EQ(Worker::statusLine(Worker::kCreate, {}, "app"), "Creating sector app ...");
    EXPECT_EQ(Worker::statusLine(Worker::kUpload, "/tmp/a.bin", "app"), "Uploading file /tmp/a.bin ...");
    EXPECT_EQ(Worker::statusLine(Worker::kDownload, "/tmp/f.bin", {}),
              "Downloading entire flash to file /tmp/f.bin ...");
    EXPECT_EQ(Worker::statusLine(Worker::kDownload, juce::String::repeatedString("x", 400), {}).length(), 300);
    EXPECT_EQ(Worker::statusLine(ytar::vesk::FL_OP_ENUM(6), "f", "s"), "...");
}

TEST_F(FirmwareWorker, ProgressReportsMoveTheBarWhateverTheOperation) {
    Worker worker({Worker::kUpload, "f", "s", 0, Worker::Device(), false});
    for (auto [percent, fraction] : {std::pair{0u, 0.0}, {50u, 0.5}, {100u, 1.0}}) {
        worker.firmware_progress(percent, ytar::vesk::FL_OP_ENUM(4));
        EXPECT_DOUBLE_EQ(barOf(*worker.getAlertWindow()), fraction) << percent;
    }
}

TEST_F(FirmwareWorker, WithoutADeviceNothingRunsAndNothingIsShown) {
    const Worker::Result result = Worker::perform({Worker::kUpload, "f", "s", 0, Worker::Device(), false});
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(modal.boxes.empty());
}

// Upload, create and download, each behind its window: the flash holds the
// file byte for byte under the new name, at the application addresses.
TEST_F(FirmwareWorker, AnUpdateLandsInTheFlashByteForByte) {
    // Flash reads without the loader's default latency, so that the whole
    // flash comes back soon.
    ASSERT_NO_FATAL_FAILURE(start(R"([{"op": 7, "latencyUs": 0}, {"op": 8, "latencyUs": 0}])"));
    const juce::String file = writeImage("image.bin", 64 * 1024);
    const reference<event_device> device = listed();
    bool shot = false;
    size_t listedMeanwhile = 0;
    modal.onProgressWindow = [&](juce::Component& window) {
        if (!shot) shot = writeScreenshot(window, "firmware-progress").existsAsFile();
        // The message thread lists the flash while the worker drives the
        // loader: neither disturbs the other's operation.
        if (image(device->firmware_images(), "redboot")) ++listedMeanwhile;
    };
    const Worker::Result update = Worker::performUpdate(device, file, "fresh", false);
    EXPECT_TRUE(update.ok);
    EXPECT_EQ(update.uploaded, 64u * 1024);
    EXPECT_EQ(update.device.get(), device.get());

    const Worker::Result download = Worker::perform({Worker::kDownload, path("flash.bin"), {}, 0, device, false});
    EXPECT_TRUE(download.ok);
    EXPECT_TRUE(modal.boxes.empty());
    EXPECT_EQ(modal.statusLines, (std::vector<std::string>{
                                     Worker::statusLine(Worker::kUpload, file, {}).toStdString(),
                                     "Creating sector fresh ...",
                                     Worker::statusLine(Worker::kDownload, path("flash.bin"), {}).toStdString()}));
    EXPECT_TRUE(shot);
    EXPECT_EQ(listedMeanwhile, 3u);

    const auto images = device->firmware_images();
    const auto fresh = image(images, "fresh");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->length, 64u * 1024);
    EXPECT_EQ(fresh->memoryAddress, uint32_t(Worker::kAppExecAddress));
    EXPECT_EQ(fresh->entryPoint, uint32_t(Worker::kAppEntryPoint));
    const std::string flash = contents(path("flash.bin"));
    ASSERT_GE(flash.size(), fresh->flashAddress + 64u * 1024);
    EXPECT_TRUE(flash.substr(fresh->flashAddress, 64 * 1024) == contents(file.toStdString()));
}

// A loader failure at any step is the caller's to see, with the box its
// class calls for, and no later step runs: the sector keeps what it held.
struct FailedStep {
    const char* name;
    const char* scripts;
    const char* sector;
    bool deleteFirst;
    size_t windows;     // the steps that ran, the failing one last
    bool loaderStuck;   // the flash cannot be listed afterwards
};

class FirmwareWorkerFailure : public FirmwareWorker, public ::testing::WithParamInterface<FailedStep> {};

TEST_P(FirmwareWorkerFailure, IsReportedAndStopsTheUpdate) {
    const FailedStep& step = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(step.scripts));
    const reference<event_device> device = listed();
    const auto before = image(device->firmware_images(), step.sector);
    const uint32_t length = before ? before->length : 0;
    const Worker::Result result =
        Worker::performUpdate(device, writeImage("image.bin", 3000), step.sector, step.deleteFirst);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(modal.boxes, std::vector<std::string>{kChecksumText});
    EXPECT_EQ(modal.statusLines.size(), step.windows);
    if (step.loaderStuck) return;
    const auto after = image(device->firmware_images(), step.sector);
    ASSERT_EQ(after.has_value(), before.has_value());
    if (after) {
        EXPECT_EQ(after->length, length);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, FirmwareWorkerFailure,
                         ::testing::Values(FailedStep{"Delete", R"([{"op": 1, "error": 3}])", "vesk", true, 2, false},
                                           FailedStep{"Create", R"([{"op": 2, "error": 3}])", "fresh", false, 2, false},
                                           FailedStep{"UploadTimeOut", R"([{"op": 4, "stuck": true}])", "vesk", true, 1,
                                                      true}),
                         [](const ::testing::TestParamInfo<FailedStep>& info) { return std::string(info.param.name); });

// A worker acts on the device it was given; once that interface has left
// the bus it fails, before it starts or on the way, and the update stops.
TEST_F(FirmwareWorker, AnInterfaceUnpluggedBeforeTheStartFailsTheWorker) {
    ASSERT_NO_FATAL_FAILURE(start());
    const reference<event_device> device = listed();
    ASSERT_EQ(host.simctl(std::string("remove ") + kFirmwareGuid), 0);
    ASSERT_TRUE(eventually([&] { return !listed(); }));
    const Worker::Result result = Worker::performUpdate(device, writeImage("image.bin", 3000), "fresh", false);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(modal.boxes, std::vector<std::string>{kCommunicationsText});
}

TEST_F(FirmwareWorker, AnInterfaceUnpluggedDuringTheUploadStopsTheUpdate) {
    ASSERT_NO_FATAL_FAILURE(start(R"([{"op": 3, "latencyUs": 20000}])"));
    modal.onProgressWindow = [&](juce::Component&) {
        if (modal.statusLines.size() == 1) {
            EXPECT_EQ(host.simctl(std::string("remove ") + kFirmwareGuid), 0);
        }
    };
    const Worker::Result result = Worker::performUpdate(listed(), writeImage("image.bin", 256 * 1024), "fresh", false);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(modal.boxes.size(), 1u);
    EXPECT_EQ(modal.statusLines.size(), 1u);
}

// An interface replugged while the loader creates the image fails the
// create, however idle the device that came back under its GUID: the box
// tells of it. The library's clock stands still from the window's showing
// until the interface is back, so that the create's own time-out cannot
// come first.
TEST_F(FirmwareWorker, AnInterfaceRepluggedDuringTheCreateFailsIt) {
    ASSERT_NO_FATAL_FAILURE(start(R"([{"op": 2, "stuck": true}])"));
    const reference<event_device> device = listed();
    modal.onProgressWindow = [&](juce::Component&) {
        platform::SimClock::useManual(platform::SimClock::now());
        EXPECT_TRUE(eventually([&] {
            uint32_t opcode = 0;
            try {
                device->ohci_read(::vesk::FL_OPCODE, &opcode, 1);
            } catch (const ytar::exception::base&) {
            }
            return opcode == (::vesk::FL_OP_EXECUTE | 2);
        }));
        {
            ytar::vesk::global_guard lock;  // no transaction while it is away
            EXPECT_EQ(host.simctl(std::string("remove ") + kFirmwareGuid), 0);
            EXPECT_EQ(host.simctl("add file " + path("device.json")), 0);
        }
        platform::SimClock::useMonotonic();
    };
    const Worker::Result result = Worker::perform({Worker::kCreate, {}, "fresh", 3000, device, true});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(modal.boxes, std::vector<std::string>{kCommunicationsText});
}

}  // namespace
}  // namespace cpl::testing
