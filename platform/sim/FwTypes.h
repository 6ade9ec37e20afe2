// Vocabulary of the simulated FireWire bus: addresses, node IDs, the response
// codes a node answers and the status a transaction ends with.
#pragma once

#include <cstdint>

#include "VeskIsoch.h"

namespace platform::sim {

// A 48-bit address within a node: 16 bits high, 32 bits low.
struct FwAddress {
    uint16_t high = 0;
    uint32_t low = 0;

    constexpr uint64_t value() const { return uint64_t(high) << 32 | low; }
    static constexpr FwAddress fromValue(uint64_t v) {
        return FwAddress{uint16_t(v >> 32), uint32_t(v)};
    }
    constexpr FwAddress plus(uint64_t offset) const { return fromValue(value() + offset); }
    constexpr bool operator==(const FwAddress& o) const { return value() == o.value(); }
    constexpr bool operator!=(const FwAddress& o) const { return !(*this == o); }
};

// Node IDs on the local bus: bus number 0x3FF in bits 15-6, physical ID below.
constexpr uint16_t kLocalBusBits = 0xFFC0;
constexpr uint8_t kMaxPhysicalId = 62;  // 63 is the broadcast ID
constexpr uint16_t nodeIdOf(uint8_t physicalId) { return kLocalBusBits | physicalId; }
constexpr uint8_t physicalIdOf(uint16_t nodeId) { return nodeId & 0x3F; }
constexpr bool onLocalBus(uint16_t nodeId) { return (nodeId & kLocalBusBits) == kLocalBusBits; }

// A transaction aimed at "whatever the numbering is when it goes out".
constexpr uint32_t kCurrentGeneration = 0xFFFFFFFF;
constexpr uint64_t kNoTimeout = UINT64_MAX;
constexpr uint64_t kDefaultTimeoutNs = 1000000000ull;
// Largest async payload (S400).
constexpr uint32_t kMaxPayload = 2048;
// Largest payload of one isochronous packet (S800).
constexpr uint32_t kMaxIsochPayload = 4096;

// What a node answers to a request: the IEEE 1394 response codes, plus
// NoResponse for a node that swallows the request (the requester times out).
enum class FwResponse : uint8_t {
    Complete = 0,
    ConflictError = 4,
    DataError = 5,
    TypeError = 6,
    AddressError = 7,
    NoResponse = 0xFF,
};

// How a transaction ended.
enum class FwStatus {
    Complete,
    Timeout,
    AddressError,
    TypeError,
    DataError,
    ConflictError,
    BusReset,         // failed by a bus reset (fail-on-reset, or too stale to retry)
    NoNode,           // no such node, or it left the bus
    InvalidArgument,  // a malformed request that never went out
};

const char* toString(FwStatus status);
const char* toString(FwResponse response);
FwStatus statusOf(FwResponse response);

// Big-endian (bus order) loads and stores.
inline uint32_t loadBE32(const uint8_t* p) { return vesk::busQuadlet(p); }
inline void storeBE32(uint8_t* p, uint32_t v) { vesk::setBusQuadlet(p, v); }
inline uint64_t loadBE64(const uint8_t* p) { return uint64_t(loadBE32(p)) << 32 | loadBE32(p + 4); }
inline void storeBE64(uint8_t* p, uint64_t v) {
    storeBE32(p, uint32_t(v >> 32));
    storeBE32(p + 4, uint32_t(v));
}

}  // namespace platform::sim
