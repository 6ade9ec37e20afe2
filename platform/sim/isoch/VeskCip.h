// The wire form of the Vesk interface's isochronous streams: the two CIP
// header quadlets of an IEC 61883-6 AM824 packet, the AM824 quadlets, and
// SYT stamps placed on the bus's tick count (24.576 MHz from uptime 0).
#pragma once

#include <cstdint>

namespace platform::sim {

constexpr uint64_t kTicksPerCycle = 3072;
constexpr uint64_t kTicksPerSecond = 24576000;
constexpr uint64_t cycleStartTick(uint64_t cycle) { return cycle * kTicksPerCycle; }

constexpr uint32_t kCipHeaderBytes = 8;
constexpr uint8_t kFmtAm824 = 0x10;
constexpr uint8_t kCipFmtByte = 0x80 | kFmtAm824;  // EOH binary 10, then FMT
constexpr uint8_t kNoDataFdf = 0xFF;
constexpr uint16_t kNoSyt = 0xFFFF;

constexpr uint8_t kAudioLabel = 0x40;  // 24-bit multi-bit linear audio
constexpr uint8_t kMidiLabel = 0x80;   // its low two bits: MIDI bytes that follow
constexpr uint32_t kMidiPortsPerStream = 8;  // block k carries port (DBC + k) mod 8
constexpr uint32_t kMaxMidiBytesPerQuadlet = 3;

// An SYT names a tick within 16 cycles; a receiver reads it as lying from
// this many cycles before the packet's cycle on, so that a late stamp shows
// as late instead of as far ahead.
constexpr uint64_t kSytCyclesBehind = 4;

struct CipHeader {
    uint8_t eoh0 = 0;  // byte 0, bits 7-6
    uint8_t sid = 0;
    uint8_t dbs = 0;
    uint8_t fnQpcSph = 0;  // byte 2
    uint8_t dbc = 0;
    uint8_t fmtByte = kCipFmtByte;
    uint8_t fdf = kNoDataFdf;
    uint16_t syt = kNoSyt;
};

CipHeader readCip(const uint8_t* p);
void writeCip(const CipHeader& header, uint8_t* p);

// The SYT of a tick: cycle count modulo 16 in bits 15-12, offset below.
uint16_t sytOf(uint64_t tick);
// The tick that the SYT of a packet carried in `cycle` names, counted from
// kSytCyclesBehind cycles before it; false for a stamp that names no tick.
bool sytTick(uint16_t syt, uint64_t cycle, uint64_t& tick);

inline uint32_t audioQuadlet(int32_t sample) {
    return uint32_t(kAudioLabel) << 24 | (uint32_t(sample) & 0xFFFFFF);
}
// The 24-bit sample of an audio quadlet, sign-extended.
inline int32_t audioSample(uint32_t quadlet) { return int32_t(quadlet << 8) >> 8; }

// A MIDI quadlet with count (0-3) bytes, the first most significant.
uint32_t midiQuadlet(const uint8_t* bytes, uint32_t count);

}  // namespace platform::sim
