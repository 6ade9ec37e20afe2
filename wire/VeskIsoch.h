// The isochronous packets of the Vesk interfaces' streams (IEC 61883-6
// AM824 in blocking mode) and the 1394 cycle timer their time stamps count
// on. Shared by the driver, the bus simulator and its interfaces: this
// header is the one definition of the format.
//
// Quadlets are big-endian on the bus. Field accessors take quadlets in host
// order; the header accessors read and write the 8 CIP header bytes where
// they stand in a packet buffer.
#pragma once

#include <cstdint>

namespace vesk {

// ---------------------------------------------------------------------------
// Cycle timer: seconds modulo 128 in bits 31-25, cycle count 0-7999 in bits
// 24-12, offset 0-3071 (ticks of 24.576 MHz) in bits 11-0.

constexpr uint32_t kOffsetsPerCycle = 3072;
constexpr uint32_t kCyclesPerSecond = 8000;
constexpr uint32_t kOffsetsPerSecond = kOffsetsPerCycle * kCyclesPerSecond;  // 24.576 MHz
constexpr uint64_t kNsPerCycle = 125000;
constexpr uint32_t kCycleTimerSeconds = 128;  // the timer wraps after this

constexpr uint32_t kCycleTimerOffsetMask = 0xFFF;
constexpr uint32_t kCycleTimerCycleShift = 12;
constexpr uint32_t kCycleTimerCycleMask = 0x1FFF;
constexpr uint32_t kCycleTimerSecondsShift = 25;
constexpr uint32_t kCycleTimerSecondsMask = 0x7F;

inline constexpr uint32_t cycleTimerOffset(uint32_t timer) { return timer & kCycleTimerOffsetMask; }
inline constexpr uint32_t cycleTimerCycle(uint32_t timer) {
    return timer >> kCycleTimerCycleShift & kCycleTimerCycleMask;
}
inline constexpr uint32_t cycleTimerSeconds(uint32_t timer) {
    return timer >> kCycleTimerSecondsShift & kCycleTimerSecondsMask;
}
inline constexpr uint32_t cycleTimer(uint32_t seconds, uint32_t cycle, uint32_t offset) {
    return (seconds & kCycleTimerSecondsMask) << kCycleTimerSecondsShift |
           (cycle & kCycleTimerCycleMask) << kCycleTimerCycleShift | (offset & kCycleTimerOffsetMask);
}
// The cycle timer a count of offsets after cycle 0 of second 0.
inline constexpr uint32_t cycleTimerAt(uint64_t offsets) {
    const uint64_t cycles = offsets / kOffsetsPerCycle;
    return cycleTimer(uint32_t(cycles / kCyclesPerSecond % kCycleTimerSeconds),
                      uint32_t(cycles % kCyclesPerSecond), uint32_t(offsets % kOffsetsPerCycle));
}

// The streams' timing works in the cycle timer's low three bits of seconds:
// an 8-second window of 64000 cycles.
constexpr uint32_t kStampSeconds = 8;
constexpr uint32_t kCyclesPerStampWindow = kStampSeconds * kCyclesPerSecond;
constexpr uint32_t kOffsetsPerStampWindow = kCyclesPerStampWindow * kOffsetsPerCycle;  // 0xBB80000

// The cycle of a cycle-timer value within its 8-second window, 0-63999.
inline constexpr uint32_t stampCycle(uint32_t timer) {
    return cycleTimerSeconds(timer) % kStampSeconds * kCyclesPerSecond + cycleTimerCycle(timer);
}
// Offsets of a cycle-timer value within its 8-second window.
inline constexpr uint32_t stampOffsets(uint32_t timer) {
    return stampCycle(timer) * kOffsetsPerCycle + cycleTimerOffset(timer);
}

// A cycle of the window in 16 bits: seconds modulo 8 in bits 15-13, the
// cycle count in bits 12-0.
constexpr uint32_t kCycleFormSecondsShift = 13;
constexpr uint32_t kCycleFormCycleMask = 0x1FFF;
inline constexpr uint16_t cycleForm(uint32_t windowCycle) {
    return uint16_t(windowCycle / kCyclesPerSecond % kStampSeconds << kCycleFormSecondsShift |
                    windowCycle % kCyclesPerSecond);
}

// ---------------------------------------------------------------------------
// SYT: the cycle count modulo 16 in bits 15-12, the offset in bits 11-0. It
// names a tick within a window of 16 cycles.

constexpr uint16_t kNoSyt = 0xFFFF;  // the packet carries no time stamp
constexpr uint32_t kSytCycleShift = 12;
constexpr uint32_t kSytCycleMask = 0xF;
constexpr uint32_t kSytOffsetMask = 0xFFF;
constexpr uint32_t kSytCycles = 16;
constexpr uint32_t kOffsetsPerSytWindow = kSytCycles * kOffsetsPerCycle;

inline constexpr uint32_t sytCycle(uint16_t syt) { return syt >> kSytCycleShift & kSytCycleMask; }
inline constexpr uint32_t sytOffset(uint16_t syt) { return syt & kSytOffsetMask; }
inline constexpr uint16_t makeSyt(uint32_t cycle, uint32_t offset) {
    return uint16_t((cycle & kSytCycleMask) << kSytCycleShift | (offset & kSytOffsetMask));
}
// The SYT of a time counted in offsets from the start of any cycle whose
// number is a multiple of 16.
inline constexpr uint16_t sytAt(uint64_t offsets) {
    return makeSyt(uint32_t(offsets / kOffsetsPerCycle), uint32_t(offsets % kOffsetsPerCycle));
}
// Offsets of an SYT within its 16-cycle window.
inline constexpr uint32_t sytOffsets(uint16_t syt) {
    return sytCycle(syt) * kOffsetsPerCycle + sytOffset(syt);
}

// ---------------------------------------------------------------------------
// Isochronous packet header, host order: data length in bits 31-16, tag
// 15-14, channel 13-8, tcode 7-4, sy 3-0. A received packet's buffer starts
// with it; the data (CIP header first) follows.

constexpr uint32_t kIsochHeaderBytes = 4;
constexpr uint32_t kIsochLengthShift = 16;
constexpr uint32_t kIsochTagShift = 14;
constexpr uint32_t kIsochTagMask = 0x3;
constexpr uint32_t kIsochChannelShift = 8;
constexpr uint32_t kIsochChannelMask = 0x3F;
constexpr uint32_t kIsochTcodeShift = 4;
constexpr uint32_t kIsochSyMask = 0xF;
constexpr uint32_t kIsochTcode = 0xA;
constexpr uint32_t kIsochTagCip = 1;  // the data starts with a CIP header

inline constexpr uint32_t isochHeader(uint32_t length, uint32_t tag, uint32_t channel, uint32_t sy) {
    return length << kIsochLengthShift | (tag & kIsochTagMask) << kIsochTagShift |
           (channel & kIsochChannelMask) << kIsochChannelShift | kIsochTcode << kIsochTcodeShift |
           (sy & kIsochSyMask);
}
inline constexpr uint32_t isochLength(uint32_t header) { return header >> kIsochLengthShift; }
inline constexpr uint32_t isochTag(uint32_t header) { return header >> kIsochTagShift & kIsochTagMask; }
inline constexpr uint32_t isochChannel(uint32_t header) {
    return header >> kIsochChannelShift & kIsochChannelMask;
}
inline constexpr uint32_t isochSy(uint32_t header) { return header & kIsochSyMask; }

// ---------------------------------------------------------------------------
// CIP header, two quadlets.
//   quadlet 0: EOH 0 (31-30), SID (29-24), DBS (23-16), FN/QPC/SPH and two
//              reserved bits (15-8), DBC (7-0);
//   quadlet 1: EOH binary 10 (31-30), FMT (29-24), FDF (23-16), SYT (15-0).

constexpr uint32_t kCipHeaderQuadlets = 2;
constexpr uint32_t kCipHeaderBytes = 4 * kCipHeaderQuadlets;

constexpr uint32_t kCipEohShift = 30;
constexpr uint32_t kCipEohMask = 0x3;
constexpr uint32_t kCipSidShift = 24;
constexpr uint32_t kCipSidMask = 0x3F;
constexpr uint32_t kCipDbsShift = 16;
constexpr uint32_t kCipDbsMask = 0xFF;
constexpr uint32_t kCipFnQpcSphShift = 8;
constexpr uint32_t kCipFnQpcSphMask = 0xFF;
constexpr uint32_t kCipDbcShift = 0;
constexpr uint32_t kCipDbcMask = 0xFF;
constexpr uint32_t kCipFmtShift = 24;
constexpr uint32_t kCipFmtMask = 0x3F;
constexpr uint32_t kCipFdfShift = 16;
constexpr uint32_t kCipFdfMask = 0xFF;
constexpr uint32_t kCipSytShift = 0;
constexpr uint32_t kCipSytMask = 0xFFFF;
// The first byte of quadlet 1 whole: EOH and FMT.
constexpr uint32_t kCipFmtByteShift = 24;
constexpr uint32_t kCipFmtByteMask = 0xFF;

constexpr uint8_t kCipEoh0 = 0;      // quadlet 0
constexpr uint8_t kCipEoh1 = 2;      // quadlet 1, binary 10
constexpr uint8_t kFmtAm824 = 0x10;  // IEC 61883-6
constexpr uint8_t kFdfNoData = 0xFF;  // a packet without data may carry it
constexpr uint8_t kFdfSfcMask = 0x07;  // the sampling frequency code
// The first byte of quadlet 1 of an AM824 header, EOH and FMT: 0x90.
constexpr uint8_t kCipAm824FmtByte = kCipEoh1 << (kCipEohShift - kCipFmtByteShift) | kFmtAm824;

inline constexpr uint32_t cipField(uint32_t quadlet, uint32_t shift, uint32_t mask) {
    return quadlet >> shift & mask;
}
inline constexpr uint32_t withCipField(uint32_t quadlet, uint32_t shift, uint32_t mask, uint32_t value) {
    return (quadlet & ~(mask << shift)) | (value & mask) << shift;
}

// The big-endian quadlet at p, in host order, and back.
inline uint32_t busQuadlet(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void setBusQuadlet(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}
inline uint32_t cipQuadlet(const uint8_t* header, unsigned int i) { return busQuadlet(header + 4 * i); }
inline void setCipQuadlet(uint8_t* header, unsigned int i, uint32_t value) {
    setBusQuadlet(header + 4 * i, value);
}

inline uint8_t cipEoh0(const uint8_t* h) { return uint8_t(cipField(cipQuadlet(h, 0), kCipEohShift, kCipEohMask)); }
inline uint8_t cipSid(const uint8_t* h) { return uint8_t(cipField(cipQuadlet(h, 0), kCipSidShift, kCipSidMask)); }
inline uint8_t cipDbs(const uint8_t* h) { return uint8_t(cipField(cipQuadlet(h, 0), kCipDbsShift, kCipDbsMask)); }
inline uint8_t cipFnQpcSph(const uint8_t* h) {
    return uint8_t(cipField(cipQuadlet(h, 0), kCipFnQpcSphShift, kCipFnQpcSphMask));
}
inline uint8_t cipDbc(const uint8_t* h) { return uint8_t(cipField(cipQuadlet(h, 0), kCipDbcShift, kCipDbcMask)); }
inline uint8_t cipEoh1(const uint8_t* h) { return uint8_t(cipField(cipQuadlet(h, 1), kCipEohShift, kCipEohMask)); }
inline uint8_t cipFmt(const uint8_t* h) { return uint8_t(cipField(cipQuadlet(h, 1), kCipFmtShift, kCipFmtMask)); }
inline uint8_t cipFdf(const uint8_t* h) { return uint8_t(cipField(cipQuadlet(h, 1), kCipFdfShift, kCipFdfMask)); }
inline uint16_t cipSyt(const uint8_t* h) { return uint16_t(cipField(cipQuadlet(h, 1), kCipSytShift, kCipSytMask)); }

inline void setCipField(uint8_t* h, unsigned int quadlet, uint32_t shift, uint32_t mask, uint32_t value) {
    setCipQuadlet(h, quadlet, withCipField(cipQuadlet(h, quadlet), shift, mask, value));
}
inline void setCipSid(uint8_t* h, uint8_t sid) { setCipField(h, 0, kCipSidShift, kCipSidMask, sid); }
inline void setCipDbc(uint8_t* h, uint8_t dbc) { setCipField(h, 0, kCipDbcShift, kCipDbcMask, dbc); }
inline void setCipSyt(uint8_t* h, uint16_t syt) { setCipField(h, 1, kCipSytShift, kCipSytMask, syt); }

// A header made from a stream's template with a packet's own DBC and SYT.
inline void writeCipFrom(const uint8_t* templ, uint8_t dbc, uint16_t syt, uint8_t* h) {
    setCipQuadlet(h, 0, withCipField(cipQuadlet(templ, 0), kCipDbcShift, kCipDbcMask, dbc));
    setCipQuadlet(h, 1, withCipField(cipQuadlet(templ, 1), kCipSytShift, kCipSytMask, syt));
}

// The header's fields. The first byte of quadlet 1 stays whole, EOH and
// FMT, as a receiver compares it with kCipAm824FmtByte.
struct CipHeader {
    uint8_t eoh0 = kCipEoh0;
    uint8_t sid = 0;
    uint8_t dbs = 0;
    uint8_t fnQpcSph = 0;
    uint8_t dbc = 0;
    uint8_t fmtByte = kCipAm824FmtByte;
    uint8_t fdf = kFdfNoData;
    uint16_t syt = kNoSyt;
};

inline CipHeader readCip(const uint8_t* h) {
    CipHeader c;
    c.eoh0 = cipEoh0(h);
    c.sid = cipSid(h);
    c.dbs = cipDbs(h);
    c.fnQpcSph = cipFnQpcSph(h);
    c.dbc = cipDbc(h);
    c.fmtByte = uint8_t(cipField(cipQuadlet(h, 1), kCipFmtByteShift, kCipFmtByteMask));
    c.fdf = cipFdf(h);
    c.syt = cipSyt(h);
    return c;
}

inline void writeCip(const CipHeader& c, uint8_t* h) {
    uint32_t q0 = withCipField(0, kCipEohShift, kCipEohMask, c.eoh0);
    q0 = withCipField(q0, kCipSidShift, kCipSidMask, c.sid);
    q0 = withCipField(q0, kCipDbsShift, kCipDbsMask, c.dbs);
    q0 = withCipField(q0, kCipFnQpcSphShift, kCipFnQpcSphMask, c.fnQpcSph);
    q0 = withCipField(q0, kCipDbcShift, kCipDbcMask, c.dbc);
    uint32_t q1 = withCipField(0, kCipFmtByteShift, kCipFmtByteMask, c.fmtByte);
    q1 = withCipField(q1, kCipFdfShift, kCipFdfMask, c.fdf);
    q1 = withCipField(q1, kCipSytShift, kCipSytMask, c.syt);
    setCipQuadlet(h, 0, q0);
    setCipQuadlet(h, 1, q1);
}

// ---------------------------------------------------------------------------
// AM824 quadlets: an 8-bit label, then 24 bits of data.

constexpr uint32_t kAm824LabelShift = 24;
constexpr uint32_t kAm824DataMask = 0xFFFFFF;
constexpr uint8_t kAm824LabelMbla24 = 0x40;  // 24-bit multi-bit linear audio
constexpr uint8_t kAm824LabelMidi = 0x80;    // MIDI: its low two bits count the bytes that follow
constexpr uint8_t kAm824MidiCountMask = 0x3;
constexpr uint32_t kAm824MaxMidiBytes = 3;
constexpr uint32_t kAm824NoMidi = uint32_t(kAm824LabelMidi) << kAm824LabelShift;
// Data block k of a packet carries the MIDI port (DBC + k) modulo 8.
constexpr uint32_t kAm824MidiPorts = 8;

inline constexpr uint8_t am824Label(uint32_t quadlet) { return uint8_t(quadlet >> kAm824LabelShift); }
inline constexpr uint32_t am824Data(uint32_t quadlet) { return quadlet & kAm824DataMask; }

inline constexpr uint32_t am824Audio(int32_t sample) {
    return uint32_t(kAm824LabelMbla24) << kAm824LabelShift | (uint32_t(sample) & kAm824DataMask);
}
// The 24-bit sample of an audio quadlet, sign-extended.
inline constexpr int32_t am824Sample(uint32_t quadlet) { return int32_t(quadlet << 8) >> 8; }
// The sample in the top three bytes of a 32-bit word, the low byte 0.
inline constexpr int32_t am824Sample32(uint32_t quadlet) { return int32_t(quadlet << 8); }

inline constexpr bool isAm824Midi(uint32_t quadlet) {
    return (am824Label(quadlet) & ~kAm824MidiCountMask) == kAm824LabelMidi;
}
inline constexpr uint32_t am824MidiCount(uint32_t quadlet) { return am824Label(quadlet) & kAm824MidiCountMask; }
// MIDI byte i (0-2) of a MIDI quadlet, the first most significant.
inline constexpr uint8_t am824MidiByte(uint32_t quadlet, uint32_t i) { return uint8_t(quadlet >> (16 - 8 * i)); }
inline constexpr uint32_t am824MidiPort(uint32_t dbc, uint32_t block) { return (dbc + block) % kAm824MidiPorts; }

// A MIDI quadlet with count (0-3) bytes.
inline uint32_t am824Midi(const uint8_t* bytes, uint32_t count) {
    uint32_t q = uint32_t(kAm824LabelMidi | (count & kAm824MidiCountMask)) << kAm824LabelShift;
    for (uint32_t i = 0; i < count && i < kAm824MaxMidiBytes; ++i) q |= uint32_t(bytes[i]) << (16 - 8 * i);
    return q;
}
inline constexpr uint32_t am824Midi(uint8_t byte) {
    return uint32_t(kAm824LabelMidi | 1) << kAm824LabelShift | uint32_t(byte) << 16;
}

// ---------------------------------------------------------------------------
// Data blocks and packets. Up to 96 kHz a block carries one frame: a quadlet
// per audio channel, then a MIDI quadlet when the stream has MIDI. Above it
// (the high-rate layout) a block carries two frames: two quadlets per
// channel (first frame, second frame), then the MIDI quadlet.

constexpr uint32_t kHighRateLayoutAbove = 96000;  // Hz

inline constexpr bool highRateLayout(uint32_t rateHz) { return rateHz > kHighRateLayoutAbove; }
inline constexpr uint32_t framesPerBlock(bool highRate) { return highRate ? 2 : 1; }
// DBS: quadlets per data block.
inline constexpr uint32_t dataBlockQuadlets(uint32_t audioChannels, bool midi, bool highRate) {
    return framesPerBlock(highRate) * audioChannels + (midi ? 1 : 0);
}
// Frames per data packet (the SYT interval) at a rate: 8 up to 48 kHz, 16
// up to 96 kHz, 32 above; 0 without a rate.
inline constexpr uint32_t sytInterval(uint32_t rateHz) {
    return rateHz == 0 ? 0 : rateHz <= 48000 ? 8 : rateHz <= kHighRateLayoutAbove ? 16 : 32;
}
// Data blocks of a data packet.
inline constexpr uint32_t dataBlocks(uint32_t sytInterval, bool highRate) {
    return highRate ? sytInterval / 2 : sytInterval;  // no division on the packet paths
}
// Bytes of a packet of `blocks` data blocks of dbs quadlets, CIP header included.
inline constexpr uint32_t packetBytes(uint32_t blocks, uint32_t dbs) { return kCipHeaderBytes + 4 * blocks * dbs; }

static_assert(kOffsetsPerStampWindow == 0xBB80000, "8-second window");
static_assert(kOffsetsPerSytWindow == 49152, "SYT window");
static_assert(kCipAm824FmtByte == 0x90, "AM824 FMT byte");
static_assert(kAm824NoMidi == 0x80000000u, "empty MIDI quadlet");

}  // namespace vesk
