/*
 * Runs a single loader operation on a worker thread while a modal window shows its progress, and
 * chains three such runs into a firmware update. perform() attaches the worker to the device as a
 * listener, and run() checks that the device is still on its bus before operate() makes the
 * library call. Exceptions become a failure text, which perform() shows after the window has
 * closed. The request stays fixed during the run, and the result is read only after the thread has
 * ended.
 */
#include "FWProgressBackgroundThread.h"

#include <memory>
#include <utility>

namespace {

using ytar::vesk::FL_OP_ENUM;

constexpr int kStopTimeoutMs = 10000;

// A failure's box: what failed, what it did to the device, and the advice.
constexpr const char* kChecksumFailed = "\n\nFirmware upload checksum failed.\n";
constexpr const char* kCommunicationsError = "\n\nDevice communications error.\n";
constexpr const char* kOtherError = "\n\nError.\n\n";
constexpr const char* kUnchanged = "The device firmware will not be changed.";
constexpr const char* kAdvice =
    "\n\nPlease try again and contact the device\nmanufacturer if the problem persists.";

}  // namespace

// The window gets a progress bar but no cancel button, so the user waits until the operation ends
// by itself.
FWProgressBackgroundThread::FWProgressBackgroundThread(Request request)
    : juce::ThreadWithProgressWindow(kWindowTitle, true, false, kStopTimeoutMs, "Cancel"),
      m_request(std::move(request)) {
    // Set before anything can fail, so that a failed result names its device too.
    m_result.device = m_request.device;
    setStatusMessage(statusLine(m_request.operation, m_request.file, m_request.sector));
}

FWProgressBackgroundThread::~FWProgressBackgroundThread() {
    // The device must not report progress to a deleted worker; the request's reference keeps the
    // device alive until this call is done.
    if (m_request.device) m_request.device->detach(this);
}

juce::String FWProgressBackgroundThread::statusLine(FL_OP_ENUM operation, const juce::String& file,
                                                    const juce::String& sector) {
    switch (operation) {
        case kDelete: return ("Deleting sector " + sector + " ...").substring(0, 40);
        // The fixed words take 20 of the 40 characters, so a sector name longer than 20 pushes the
        // closing dots out.
        case kCreate: return ("Creating sector " + sector + " ...").substring(0, 40);
        case kUpload: return ("Uploading file " + file + " ...").substring(0, 300);
        case kDownload: return ("Downloading entire flash to file " + file + " ...").substring(0, 300);
        default: return "...";
    }
}

FWProgressBackgroundThread::Result FWProgressBackgroundThread::perform(Request request) {
    auto worker = std::make_unique<FWProgressBackgroundThread>(std::move(request));
    // Attached before the thread starts, so that no early progress report is missed. Without a
    // device, run() returns at once and the result stays not ok, with no box.
    if (worker->m_request.device) worker->m_request.device->attach(worker.get());
    worker->runThread(juce::Thread::Priority::normal);
    // Once the progress window has gone: up behind a box, the framework may
    // stack it over the box when it brings its modal windows to the front.
    worker->showFailure();
    return worker->result();
}

FWProgressBackgroundThread::Result FWProgressBackgroundThread::performUpdate(Device device, const juce::String& file,
                                                                             const juce::String& sector,
                                                                             bool deleteFirst) {
    // The upload comes first because it leaves the old sector in place: if it fails, nothing has
    // been deleted yet.
    Result upload = perform({kUpload, file, sector, 0, device, false});
    if (!upload.ok) return upload;
    if (deleteFirst) {
        Result removed = perform({kDelete, {}, sector, 0, upload.device, false});
        if (!removed.ok) return removed;
    }
    // The create needs the length that was really sent: after an upload of 70000 bytes it asks for
    // a sector of 70000. Noting the delete lets a failure here say that the old firmware is gone.
    Request create{kCreate, {}, sector, upload.uploaded, upload.device, true};
    create.sectorDeleted = deleteFirst;
    Result created = perform(create);
    // The create's own result counts 0 uploaded bytes, so the upload's count is carried over for
    // the caller.
    created.uploaded = upload.uploaded;
    return created;
}

void FWProgressBackgroundThread::firmware_progress(unsigned int percent, FL_OP_ENUM) const {
    // The framework's setter is thread-safe but not const; the listener
    // interface makes this report const.
    const_cast<FWProgressBackgroundThread*>(this)->setProgress(percent / 100.0);
}

// The global lock covers only this look-up and is released on return, before the long operation
// starts.
bool FWProgressBackgroundThread::stillListed() const {
    ytar::vesk::global_guard lock;
    const Device& device = m_request.device;
    ytar::vesk::reference<ytar::vesk::bus_impl> owner = device->bus();
    auto* bus = dynamic_cast<ytar::vesk::event_bus*>(owner.get());
    // The objects are compared as well as the GUIDs: a device that left and came back may be
    // listed under the same GUID as a new object, and the caller's reference would then be stale.
    return bus != nullptr && bus->find(device->guid()).get() == device.get();
}

void FWProgressBackgroundThread::run() {
    if (!m_request.device) return;
    if (!stillListed()) {
        fail(kCommunicationsError);
        return;
    }
    try {
        operate();
        // Reached only when the library call returned without an exception; every handler below
        // leaves ok false.
        m_result.ok = true;
    } catch (const ytar::vesk::xptn_device_firmware&) {
        fail(kChecksumFailed);
    } catch (const ytar::vesk::xptn_internal&) {
        fail(kCommunicationsError);
    } catch (...) {
        fail(kOtherError);
    }
}

void FWProgressBackgroundThread::operate() {
    // The library takes byte strings: names go to it as UTF-8, as the file
    // system takes paths.
    const std::string file = m_request.file.toStdString();
    const std::string sector = m_request.sector.toStdString();
    ytar::vesk::event_device& device = *m_request.device;
    switch (m_request.operation) {
        case kDelete: device.firmware_delete(sector); break;
        case kCreate:
            // Without application addresses both values go out as 0; with them the entry point
            // lies 0x40 bytes above the execution address.
            device.firmware_create(sector, m_request.size, m_request.applicationAddresses ? kAppExecAddress : 0,
                                   m_request.applicationAddresses ? kAppEntryPoint : 0);
            break;
        case kUpload: m_result.uploaded = device.firmware_upload(file, sector, false); break;
        case kDownload: device.firmware_download(file); break;
        case kTest: device.firmware_test(m_request.mode); break;
        default: break;
    }
}

void FWProgressBackgroundThread::fail(const char* what) {
    if (m_request.operation == kTest) return;
    // An empty name stands for "nothing was deleted" and selects the text that the firmware is
    // unchanged.
    m_failure = failureText(what, m_request.sectorDeleted ? m_request.sector : juce::String());
}

juce::String FWProgressBackgroundThread::failureText(const char* what, const juce::String& deletedSector) {
    const juce::String outcome = deletedSector.isEmpty()
                                     ? juce::String(kUnchanged)
                                     : "The old firmware in sector " + deletedSector +
                                           " was deleted,\nand the new firmware was not written.";
    return what + outcome + kAdvice;
}

void FWProgressBackgroundThread::showFailure() const {
    if (m_failure.isNotEmpty())
        juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::NoIcon, kBoxTitle, m_failure);
}
