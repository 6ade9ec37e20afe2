/*
 * Gathers what is known of the running firmware and of a firmware file into the same identity
 * type, so that the two can be compared and printed alike. A chosen file goes through chosen() and
 * fileInfo() to ofFile(), and the device's side comes from running(); both split their version
 * word in version(). askFirmwareFit() then compares the two and asks the user about the
 * differences before an upload. The box helpers at the end serve these questions and the reset.
 */
#include "FirmwareChecks.h"

#include "VeskGuid.h"

namespace cpl {

namespace {
constexpr const char* kCompatibility = "\n\nCompatibility with this firmware file cannot be guaranteed.\n\nContinue?";
}  // namespace

std::vector<FirmwareSector> FirmwareSector::of(const ytar::vesk::device& device) {
    std::vector<FirmwareSector> sectors;
    for (const auto& d : device.firmware_images())
        sectors.push_back({ytar::vesk::device::text(d.name, sizeof d.name), d.flashAddress, d.memoryAddress, d.length,
                           d.entryPoint});
    return sectors;
}

// Fills the four version parts only; vendor, product and the SDK word stay 0 until the caller sets
// them.
FirmwareIdentity FirmwareIdentity::version(uint32_t word) {
    FirmwareIdentity id;
    id.major = ::vesk::versionMajor(word);
    id.minor = ::vesk::versionMinor(word);
    id.sub = ::vesk::versionSub(word);
    id.build = ::vesk::versionBuild(word);
    return id;
}

FirmwareIdentity FirmwareIdentity::running(const ytar::vesk::device& device) {
    // Read once into a local, so that vendor, product and versions come from the same reading.
    const ytar::vesk::device::running_identity running = device.running();
    FirmwareIdentity id = version(running.app_version);
    id.vendor = running.vendor;
    id.product = running.product;
    id.sdkWord = running.sdk_version;
    return id;
}

FirmwareIdentity FirmwareIdentity::ofFile(const juce::File& file) {
    const ytar::vesk::FL_GET_APP_INFO_RETURN info =
        ytar::vesk::device::firmware_info(file.getFullPathName().toStdString());
    FirmwareIdentity id = version(info.appVersion);
    id.vendor = info.vendorId;
    id.product = info.productId;
    id.sdkWord = info.sdkVersion;
    return id;
}

juce::String FirmwareIdentity::fileInfo(const juce::File& file, FirmwareIdentity& into, const char* separator) {
    try {
        // If ofFile() throws, the assignment never happens, which is what keeps the earlier
        // identity intact.
        into = ofFile(file);
        return "File info: " + into.text(separator);
    } catch (const ytar::exception::base&) {
        return "File info: unknown image version info";
    }
}

std::optional<juce::String> FirmwareIdentity::chosen(const juce::File& file, bool withDevice, FirmwareIdentity& into,
                                                     const char* missing, const char* separator) {
    // What was read of an earlier file says nothing of this one.
    into = FirmwareIdentity();
    if (!file.existsAsFile()) return juce::String(missing);
    // The identity stays all zero here, and askFirmwareFit() treats a vendor of 0 as unknown.
    if (!withDevice) return std::nullopt;
    return fileInfo(file, into, separator);
}

bool FirmwareIdentity::olderThan(const FirmwareIdentity& running) const {
    // 2.9 is older than 3.0, and 3.1 older than 3.2, but 3.2.1 is not older than 3.2.5, as sub and
    // build are not compared.
    return major < running.major || (major == running.major && minor < running.minor);
}

juce::String FirmwareIdentity::text(const char* separator) const {
    // The SDK word is packed like the application version, so version() splits it too. Vendor and
    // product print in hexadecimal, versions in decimal.
    const FirmwareIdentity sdk = version(sdkWord);
    return juce::String::formatted("Vendor:%x, Product:%x, SDK: %d.%d.%d.%d", vendor, product, sdk.major, sdk.minor,
                                   sdk.sub, sdk.build) +
           separator + juce::String::formatted("app: %d.%d.%d.%d", major, minor, sub, build);
}

// Goes through manufacturer, product and age in that order and returns at the first refusal. With
// the same vendor, another product and an older version the user sees two boxes; refusing the
// first skips the second.
FirmwareFit askFirmwareFit(const FirmwareIdentity& file, const FirmwareIdentity& running, const juce::String& title) {
    bool asked = false;
    const auto ask = [&](const juce::String& question) {
        asked = true;
        return askOkCancel(title, question);
    };
    // An unknown vendor gets its own question, and the else keeps it from being reported as a
    // mismatch as well.
    if (file.vendor == 0) {
        if (!ask(juce::String("Cannot determine manufacturer information from selected file.") + kCompatibility))
            return FirmwareFit::Refused;
    } else if (file.vendor != running.vendor) {
        if (!ask(juce::String("Manufacturer information from selected file does not match the device.") +
                 kCompatibility))
            return FirmwareFit::Refused;
    }
    // The box opens only if the products differ, since && skips its right side otherwise; the age
    // check below works the same way.
    if (file.product != running.product &&
        !ask(juce::String("Product ID information from selected file does not match the device.") + kCompatibility))
        return FirmwareFit::Refused;
    if (file.olderThan(running) && !ask("Firmware is older than the current running version.\n\nContinue?"))
        return FirmwareFit::Refused;
    // Reaching this line means no question was refused, so the flag only tells whether there was
    // one.
    return asked ? FirmwareFit::Accepted : FirmwareFit::Matches;
}

void showWarning(const juce::String& title, const juce::String& message) {
    // The box is modal: the call returns once the user has closed it, so it belongs on the message
    // thread.
    juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::WarningIcon, title, message);
}

bool askOkCancel(const juce::String& title, const juce::String& message) {
    return juce::AlertWindow::showOkCancelBox(juce::MessageBoxIconType::WarningIcon, title, message);
}

bool resetFirmware(ytar::vesk::event_device& device, const juce::String& title) {
    try {
        device.firmware_reset();
        return true;
    } catch (const ytar::exception::base& e) {
        showWarning(title, "The device could not be reset: " + juce::String(e.m_message));
        return false;
    }
}

}  // namespace cpl
