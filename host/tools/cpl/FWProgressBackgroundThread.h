// One firmware-loader operation on one device, run on a worker thread behind
// a modal progress window that the device's progress reports move.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

#include "ytar_vesk_pal.h"

class FWProgressBackgroundThread : public juce::ThreadWithProgressWindow, public ytar::vesk::device_listener {
public:
    using Device = ytar::vesk::reference<ytar::vesk::event_device>;

    // The operations the worker knows, by the loader code each one starts
    // with; any other code does nothing.
    static constexpr ytar::vesk::FL_OP_ENUM kDelete = vesk::FL_OP_IMAGE_DELETE;
    static constexpr ytar::vesk::FL_OP_ENUM kCreate = vesk::FL_OP_IMAGE_CREATE;
    static constexpr ytar::vesk::FL_OP_ENUM kUpload = vesk::FL_OP_UPLOAD_CHUNK;      // a whole file
    static constexpr ytar::vesk::FL_OP_ENUM kDownload = vesk::FL_OP_MEMORY_READ;     // the whole flash
    // A test mode; its failure is the caller's to show, the worker shows none.
    static constexpr ytar::vesk::FL_OP_ENUM kTest = vesk::FL_OP_TEST;
    static constexpr int kAppExecAddress = 0x30000;
    static constexpr int kAppEntryPoint = 0x30040;

    struct Request {
        ytar::vesk::FL_OP_ENUM operation;
        juce::String file;    // upload source or download target
        juce::String sector;  // image name
        uint32_t size = 0;    // image length, for create
        Device device;
        bool applicationAddresses = false;
        uint32_t mode = 0;  // test mode, for a test
        // A step before deleted the sector: a failure leaves it gone.
        bool sectorDeleted = false;
    };

    // What an operation came to, for its caller alone.
    struct Result {
        bool ok = false;
        uint32_t uploaded = 0;  // bytes an upload sent
        Device device;          // the device it ran on: the caller acts on this one
    };

    explicit FWProgressBackgroundThread(Request request);
    ~FWProgressBackgroundThread() override;

    // Creates a worker, attaches it to the device, runs it behind its modal
    // window, shows its failure's box once the window has closed, and
    // deletes it. On the message thread.
    static Result perform(Request request);

    // A firmware update: the upload, then (when asked) the delete of the
    // sector it replaces, then the create of the sector with the length the
    // upload sent, all on the upload's device; the first failure stops it.
    static Result performUpdate(Device device, const juce::String& file, const juce::String& sector,
                                bool deleteFirst);

    void run() override;
    void firmware_progress(unsigned int percent, ytar::vesk::FL_OP_ENUM op) const override;

    // Valid once runThread has returned.
    const Result& result() const { return m_result; }

    static juce::String statusLine(ytar::vesk::FL_OP_ENUM operation, const juce::String& file,
                                   const juce::String& sector);

    static constexpr const char* kBoxTitle = "File Upload";
    static constexpr const char* kWindowTitle = "Firmware progress...";

private:
    void operate();
    // False when the device has left its bus since the caller picked it.
    bool stillListed() const;
    // Notes the failure's box (a test's is the caller's to show).
    void fail(const char* what);
    // A failure's box text, from its headline; with a sector, what the delete
    // before it changed.
    static juce::String failureText(const char* what, const juce::String& deletedSector);
    void showFailure() const;

    Request m_request;
    Result m_result;
    juce::String m_failure;
};
