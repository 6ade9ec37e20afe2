// The register block of a simulated Vesk interface as it lies in the device:
// bytes in bus order, laid out from a VeskDeviceConfig. Knows where each
// field is and which quadlets the host may write; no behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VeskDeviceConfig.h"

namespace platform::sim {

// Byte offsets from the register base. Sections follow the section table
// back to back: global, transmitters, receivers.
struct VeskLayout {
    uint32_t globalBase = 0;
    uint32_t globalBytes = 0;
    uint32_t txBase = 0;
    uint32_t txEntryBytes = 0;
    uint32_t txCount = 0;
    uint32_t rxBase = 0;
    uint32_t rxEntryBytes = 0;
    uint32_t rxCount = 0;
    uint32_t totalBytes = 0;

    static VeskLayout of(const VeskDeviceConfig& config);
    uint32_t txEntry(uint32_t i) const { return txBase + vesk::entryOffset(i, txEntryBytes / 4); }
    uint32_t rxEntry(uint32_t i) const { return rxBase + vesk::entryOffset(i, rxEntryBytes / 4); }
};

class VeskRegisterImage {
public:
    // Quadlets of an entry past its fields read this, so that a host that
    // takes them for fields stands out.
    static constexpr uint32_t kPadding = 0xEEEEEEEE;

    explicit VeskRegisterImage(const VeskDeviceConfig& config);

    const VeskLayout& layout() const { return layout_; }
    uint32_t size() const { return uint32_t(bytes_.size()); }
    bool contains(uint64_t offset, uint64_t length) const { return offset + length <= bytes_.size(); }

    // Raw bus-order access; the range must be inside the block.
    void read(uint32_t offset, uint8_t* out, uint32_t length) const;
    void write(uint32_t offset, const uint8_t* in, uint32_t length);

    // Host-order quadlets.
    uint32_t quadlet(uint32_t offset) const;
    void setQuadlet(uint32_t offset, uint32_t value);

    // Global fields exist only inside the device's global section; a missing
    // one reads 0 and ignores stores.
    bool hasGlobal(uint32_t field, uint32_t width = 4) const;
    uint32_t global(uint32_t field) const;
    void setGlobal(uint32_t field, uint32_t value);
    uint64_t owner() const;
    void setOwner(uint64_t value);
    uint32_t ownerOffset() const { return layout_.globalBase + vesk::GLOBAL_OWNER; }
    uint32_t clockOffset() const { return layout_.globalBase + vesk::GLOBAL_CLOCK_SOURCE_AND_RATE; }

    // Text in the register byte order, up to a NUL or `bytes`.
    std::string text(uint32_t offset, uint32_t bytes) const;

    // True for a quadlet the host writes: nickname, clock word, enable, and
    // the channel, speed and sequence-start fields of the true entries.
    bool hostWritable(uint32_t offset) const;

private:
    void build(const VeskDeviceConfig& config);
    void buildTable(const VeskDeviceConfig& config);
    void buildGlobal(const VeskDeviceConfig& config);
    void buildSection(const VeskDeviceConfig& config, bool transmitter);
    void putEntry(uint32_t at, const VeskEntry& entry, uint32_t entryBytes, bool transmitter);
    void putQuadlets(uint32_t offset, const std::vector<uint32_t>& quadlets);
    bool entryFieldWritable(uint32_t offset, uint32_t base, uint32_t entryBytes, uint32_t count,
                            uint32_t fieldA, uint32_t fieldB) const;

    VeskLayout layout_;
    std::vector<uint8_t> bytes_;
};

}  // namespace platform::sim
