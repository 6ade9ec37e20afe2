/*
 * Hands out 8-byte-aligned low addresses from a map sorted by start, and finds the space that
 * holds a given range.
 */
#include "HostAddressMap.h"

namespace platform::sim {

std::optional<FwAddress> HostAddressMap::allocate(uint32_t length, uint64_t id) {
    if (length == 0) return std::nullopt;
    uint64_t candidate = 0;
    for (const auto& [start, range] : ranges_) {
        if (candidate + length <= start) break;
        uint64_t end = start + range.length;
        // Rounds up to the next multiple of 8: a range at 0 of length 12 ends at 12, so the next
        // candidate is 16.
        candidate = (end + kAlign - 1) / kAlign * kAlign;
    }
    if (candidate + length > kLimit) return std::nullopt;
    ranges_.emplace(candidate, Range{length, id});
    return FwAddress{high_, uint32_t(candidate)};
}

void HostAddressMap::release(uint64_t id) {
    for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
        if (it->second.id == id) {
            ranges_.erase(it);
            return;
        }
    }
}

std::optional<uint64_t> HostAddressMap::find(FwAddress address, uint32_t length) const {
    if (address.high != high_ || ranges_.empty()) return std::nullopt;
    auto it = ranges_.upper_bound(address.low);
    if (it == ranges_.begin()) return std::nullopt;
    // upper_bound gives the first range starting past the address, so only its predecessor can
    // hold it.
    --it;
    uint64_t offset = address.low - it->first;
    if (offset + length > it->second.length) return std::nullopt;
    return it->second.id;
}

}  // namespace platform::sim
