// The packets one transmitter of a simulated Vesk interface sends, one per
// cycle. For now each is the CIP header of an empty AM824 packet: no data
// blocks, SYT 0xFFFF, and a DBC that holds still because no block goes out.
#pragma once

#include <cstdint>

namespace platform::sim {

// What the transmitter's CIP header says about its stream.
struct VeskTxFormat {
    uint8_t sourceId = 0x3F;  // the device's physical ID
    uint8_t dbs = 0;          // data block size, quadlets
    uint8_t fdf = 0xFF;       // sample-rate code; 0xFF: no data
};

class VeskTxPacketBuilder {
public:
    static constexpr uint32_t kCipHeaderBytes = 8;
    static constexpr uint8_t kFmtAm824 = 0x10;
    static constexpr uint16_t kNoSyt = 0xFFFF;

    // Writes the packet of `cycle` into out; returns its length, or 0 when
    // it does not fit in capacity bytes.
    uint32_t build(const VeskTxFormat& format, uint64_t cycle, uint8_t* out, uint32_t capacity);

    uint8_t dbc() const { return dbc_; }

private:
    uint8_t dbc_ = 0;
};

}  // namespace platform::sim
