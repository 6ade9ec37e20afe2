// Device files: any bytes as a device file's text. The reader either refuses
// them with its own error (DeviceFileError, naming the field) or returns a
// configuration that validate() accepts and that a simulated interface can
// be built from, its register block laid out whole.
#include "FuzzSupport.h"
#include "VeskDevice.h"
#include "VeskDeviceFile.h"
#include "VeskRegisterImage.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

using namespace platform::sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    VeskDeviceConfig config;
    try {
        config = parseDeviceFile(text, "fuzz.json");
    } catch (const DeviceFileError&) {
        return 0;
    } catch (const std::exception& e) {
        muvx_fuzz::fail("the device file reader let another error through: %s", e.what());
    }
    try {
        validate(config);
    } catch (const std::exception& e) {
        muvx_fuzz::fail("the reader returned a configuration that validate() refuses: %s", e.what());
    }
    if (VeskDevice::create(config)->guid() != config.unit.guid)
        muvx_fuzz::fail("the interface does not carry the file's GUID");
    const VeskRegisterImage image(config);
    const VeskLayout& layout = image.layout();
    if (!image.contains(0, layout.totalBytes) || layout.totalBytes != image.size())
        muvx_fuzz::fail("the register block does not hold its own layout");
    std::vector<uint8_t> block(image.size());
    image.read(0, block.data(), image.size());
    return 0;
}
