// Vocabulary of the bus's isochronous side: speeds, the cycle grid and the
// isochronous packet header.
#pragma once

#include <cstdint>

#include "FwTypes.h"
#include "VeskIsoch.h"

namespace platform::sim {

enum class IsochSpeed : uint8_t { S100 = 0, S200 = 1, S400 = 2, S800 = 3 };

constexpr uint32_t kIsochChannels = 64;
constexpr uint64_t kAllIsochChannels = ~0ull;

// Cycle n starts at uptime n * kCycleNs: 8000 cycles a second.
constexpr uint64_t kCycleNs = vesk::kNsPerCycle;
constexpr uint64_t cycleStartNs(uint64_t cycle) { return cycle * kCycleNs; }

// The isochronous header quadlet.
using vesk::isochChannel;
using vesk::isochHeader;
using vesk::isochLength;
using vesk::isochSy;
using vesk::isochTag;
using vesk::kIsochTcode;

// One packet as a cycle carries it; the payload stays valid for that cycle.
struct IsochPacket {
    uint32_t header = 0;
    const uint8_t* payload = nullptr;
    uint32_t length() const { return isochLength(header); }
};

// A callback a node queues for the isochronous thread.
struct IsochCallback {
    void (*fn)(void* arg) = nullptr;
    void* arg = nullptr;
};

}  // namespace platform::sim
