// The Vesk interface's isochronous packets as the simulator speaks them:
// the format of wire/VeskIsoch.h under the simulator's names, and SYT
// stamps placed on the bus's tick count (24.576 MHz from uptime 0).
#pragma once

#include <cstdint>

#include "VeskIsoch.h"

namespace platform::sim {

constexpr uint64_t kTicksPerCycle = vesk::kOffsetsPerCycle;
constexpr uint64_t kTicksPerSecond = vesk::kOffsetsPerSecond;
constexpr uint64_t cycleStartTick(uint64_t cycle) { return cycle * kTicksPerCycle; }

using vesk::CipHeader;
using vesk::kCipHeaderBytes;
using vesk::kNoSyt;
using vesk::readCip;
using vesk::writeCip;
constexpr uint8_t kCipFmtByte = vesk::kCipAm824FmtByte;
constexpr uint8_t kNoDataFdf = vesk::kFdfNoData;

constexpr uint8_t kAudioLabel = vesk::kAm824LabelMbla24;
constexpr uint8_t kMidiLabel = vesk::kAm824LabelMidi;
constexpr uint32_t kMidiPortsPerStream = vesk::kAm824MidiPorts;
constexpr uint32_t kMaxMidiBytesPerQuadlet = vesk::kAm824MaxMidiBytes;
// The 24-bit sample of an audio quadlet, sign-extended.
constexpr int32_t audioSample(uint32_t quadlet) { return vesk::am824Sample(quadlet); }

// An SYT names a tick within 16 cycles; a receiver reads it as lying from
// this many cycles before the packet's cycle on, so that a late stamp shows
// as late instead of as far ahead.
constexpr uint64_t kSytCyclesBehind = 4;

// The SYT of a tick.
constexpr uint16_t sytOf(uint64_t tick) { return vesk::sytAt(tick); }
// The tick that the SYT of a packet carried in `cycle` names, counted from
// kSytCyclesBehind cycles before it; false for a stamp that names no tick.
bool sytTick(uint16_t syt, uint64_t cycle, uint64_t& tick);

}  // namespace platform::sim
