// What both firmware tabs share: what they know of a firmware, running or in
// a file (whose it is and its version), the questions that a file which does
// not fit the running firmware raises before an upload, their boxes and the
// device reset.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ytar_vesk_pal.h"

namespace cpl {

// A flash image as the tabs list it.
struct FirmwareSector {
    std::string name;
    uint32_t flashAddress = 0;
    uint32_t memoryAddress = 0;
    uint32_t length = 0;
    uint32_t entryPoint = 0;

    // The device's images in the device's order.
    static std::vector<FirmwareSector> of(const ytar::vesk::device& device);
};

struct FirmwareIdentity {
    uint32_t vendor = 0;
    uint32_t product = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t sub = 0;
    uint32_t build = 0;
    uint32_t sdkWord = 0;  // shown only

    // Major, minor, sub and build of a version word.
    static FirmwareIdentity version(uint32_t word);
    // Vendor and product from the device's GUID, the version from its
    // application info. Takes the global lock.
    static FirmwareIdentity running(const ytar::vesk::device& device);
    // From the application info of an image file; a library exception when
    // the file holds none that can be read.
    static FirmwareIdentity ofFile(const juce::File& file);
    // The file-info line of a file, with its identity read into `into`; when
    // none can be read, `into` is left as it was and the line says so.
    static juce::String fileInfo(const juce::File& file, FirmwareIdentity& into, const char* separator);
    // A newly chosen file: `into` forgets what an earlier file said, then,
    // with a device to compare against, takes the file's identity. Gives the
    // file-info line to show: `missing` when there is no such file, none
    // without a device.
    static std::optional<juce::String> chosen(const juce::File& file, bool withDevice, FirmwareIdentity& into,
                                              const char* missing, const char* separator);

    // Older: a lower major, or the same major and a lower minor.
    bool olderThan(const FirmwareIdentity& running) const;
    // "Vendor:..., Product:..., SDK: a.b.c.d" + separator + "app: a.b.c.d".
    juce::String text(const char* separator) const;
};

// How a file fits the running firmware once the user was asked about each
// mismatch: no question was needed, every question was accepted, or one was
// turned down (and the rest not asked).
enum class FirmwareFit { Matches, Accepted, Refused };

FirmwareFit askFirmwareFit(const FirmwareIdentity& file, const FirmwareIdentity& running, const juce::String& title);

// The firmware tabs' boxes, with the warning icon.
void showWarning(const juce::String& title, const juce::String& message);
bool askOkCancel(const juce::String& title, const juce::String& message);

// Restarts the device; a library failure is shown in a warning box with the
// title, and false, never thrown on.
bool resetFirmware(ytar::vesk::event_device& device, const juce::String& title);

}  // namespace cpl
