#include "VeskTxPacketBuilder.h"

namespace platform::sim {

uint32_t VeskTxPacketBuilder::build(const VeskTxFormat& format, uint64_t, uint8_t* out,
                                    uint32_t capacity) {
    if (capacity < kCipHeaderBytes) return 0;
    out[0] = format.sourceId & 0x3F;  // EOH 0
    out[1] = format.dbs;
    out[2] = 0;  // FN, QPC, SPH
    out[3] = dbc_;
    out[4] = 0x80 | kFmtAm824;  // EOH binary 10
    out[5] = format.fdf;
    out[6] = uint8_t(kNoSyt >> 8);
    out[7] = uint8_t(kNoSyt);
    return kCipHeaderBytes;
}

}  // namespace platform::sim
