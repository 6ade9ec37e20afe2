// The ranges of the host's own node that pseudo address spaces occupy: one
// address-high value, low addresses handed out first-fit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "FwTypes.h"

namespace platform::sim {

class HostAddressMap {
public:
    explicit HostAddressMap(uint16_t addressHigh) : high_(addressHigh) {}

    // Reserves length bytes for space `id`, 8-byte aligned; nothing when the
    // range is full or length is 0.
    std::optional<FwAddress> allocate(uint32_t length, uint64_t id);
    void release(uint64_t id);

    // The space that holds all of [address, address + length), if one does.
    std::optional<uint64_t> find(FwAddress address, uint32_t length) const;

private:
    struct Range {
        uint64_t length;
        uint64_t id;
    };
    static constexpr uint64_t kAlign = 8;
    static constexpr uint64_t kLimit = uint64_t(1) << 32;

    uint16_t high_;
    std::map<uint64_t, Range> ranges_;  // by low address
};

}  // namespace platform::sim
