#include "VeskCip.h"

namespace platform::sim {

CipHeader readCip(const uint8_t* p) {
    CipHeader h;
    h.eoh0 = p[0] >> 6;
    h.sid = p[0] & 0x3F;
    h.dbs = p[1];
    h.fnQpcSph = p[2];
    h.dbc = p[3];
    h.fmtByte = p[4];
    h.fdf = p[5];
    h.syt = uint16_t(p[6] << 8 | p[7]);
    return h;
}

void writeCip(const CipHeader& h, uint8_t* p) {
    p[0] = uint8_t(h.eoh0 << 6 | (h.sid & 0x3F));
    p[1] = h.dbs;
    p[2] = h.fnQpcSph;
    p[3] = h.dbc;
    p[4] = h.fmtByte;
    p[5] = h.fdf;
    p[6] = uint8_t(h.syt >> 8);
    p[7] = uint8_t(h.syt);
}

uint16_t sytOf(uint64_t tick) {
    uint64_t cycle = tick / kTicksPerCycle;
    return uint16_t((cycle & 0xF) << 12 | tick % kTicksPerCycle);
}

bool sytTick(uint16_t syt, uint64_t cycle, uint64_t& tick) {
    uint64_t offset = syt & 0xFFF;
    if (syt == kNoSyt || offset >= kTicksPerCycle) return false;
    uint64_t first = cycle >= kSytCyclesBehind ? cycle - kSytCyclesBehind : 0;
    uint64_t nibble = syt >> 12;
    uint64_t named = first + ((nibble - first) & 0xF);
    tick = named * kTicksPerCycle + offset;
    return true;
}

uint32_t midiQuadlet(const uint8_t* bytes, uint32_t count) {
    uint32_t q = uint32_t(kMidiLabel | count) << 24;
    for (uint32_t i = 0; i < count; ++i) q |= uint32_t(bytes[i]) << (16 - 8 * i);
    return q;
}

}  // namespace platform::sim
