// Vocabulary of the bus's isochronous side: speeds, the cycle grid and the
// isochronous packet header.
#pragma once

#include <cstdint>

namespace platform::sim {

enum class IsochSpeed : uint8_t { S100 = 0, S200 = 1, S400 = 2, S800 = 3 };

constexpr uint32_t kIsochChannels = 64;
constexpr uint64_t kAllIsochChannels = ~0ull;

// Cycle n starts at uptime n * kCycleNs: 8000 cycles a second.
constexpr uint64_t kCycleNs = 125000;
constexpr uint64_t cycleStartNs(uint64_t cycle) { return cycle * kCycleNs; }

// Largest payload of one isochronous packet (S800).
constexpr uint32_t kMaxIsochPayload = 4096;

// The isochronous header quadlet: data length in bits 31-16, tag 15-14,
// channel 13-8, tcode (0xA) 7-4, sy 3-0.
constexpr uint32_t kIsochTcode = 0xA;
constexpr uint32_t isochHeader(uint32_t length, uint32_t tag, uint32_t channel, uint32_t sy) {
    return length << 16 | (tag & 3) << 14 | (channel & 0x3F) << 8 | kIsochTcode << 4 | (sy & 0xF);
}
constexpr uint32_t isochLength(uint32_t header) { return header >> 16; }
constexpr uint32_t isochTag(uint32_t header) { return (header >> 14) & 3; }
constexpr uint32_t isochChannel(uint32_t header) { return (header >> 8) & 0x3F; }
constexpr uint32_t isochSy(uint32_t header) { return header & 0xF; }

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
