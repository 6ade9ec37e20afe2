// The flash of a simulated Vesk interface: its bytes and the image table the
// loader keeps in it. A kept store is two files in the machine root named by
// the device's GUID, the raw bytes and the table, each replaced whole on
// every change, so that a restarted host finds what was flashed. Not
// thread-safe; the device's lock guards it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VeskDeviceConfig.h"

namespace platform::sim {

class VeskFlashStore {
public:
    static constexpr uint8_t kErased = 0xFF;

    // A kept store loads its files when they exist; else the configured
    // images on erased flash. Throws std::runtime_error when the files do not
    // match the configured flash or cannot be read.
    VeskFlashStore(const VeskLoaderConfig& config, uint64_t guid);

    uint32_t size() const { return uint32_t(bytes_.size()); }
    bool contains(uint64_t address, uint64_t length) const { return address + length <= bytes_.size(); }
    // The range lies in the flash.
    const uint8_t* at(uint32_t address) const { return bytes_.data() + address; }
    void program(uint32_t address, const uint8_t* data, uint32_t length);
    void erase(uint32_t address, uint32_t length);

    std::vector<VeskLoaderImage>& images() { return images_; }
    const std::vector<VeskLoaderImage>& images() const { return images_; }

    // Writes a kept store's files; false when they could not be written.
    bool commit() const;

    // Where the store of a device is kept (host paths in the machine root).
    static std::string bytesPath(uint64_t guid);
    static std::string tablePath(uint64_t guid);

private:
    void load(const VeskLoaderConfig& config);

    uint64_t guid_;
    bool keep_;
    std::vector<uint8_t> bytes_;
    std::vector<VeskLoaderImage> images_;
};

}  // namespace platform::sim
