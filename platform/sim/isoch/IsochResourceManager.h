// The isochronous resource manager of one bus: its 64 channels and the
// bandwidth of a cycle. Bandwidth is counted in allocation units, each the
// time of one quadlet at S1600 (about 20 ns); a cycle offers 4915 of them,
// what is left of 125 us once asynchronous traffic has its share.
// Thread-safe. Resources survive bus resets here: nothing re-claims them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "IsochTypes.h"

namespace platform::sim {

class IsochResourceManager {
public:
    static constexpr uint32_t kTotalBandwidth = 4915;
    // Fixed cost of one packet per cycle (arbitration, gaps, prefix) on a
    // small bus with an optimised gap count; five interfaces' streams fit.
    static constexpr uint32_t kPacketOverhead = 88;

    // Units a stream of one packet of `bytes` (headers included) per cycle
    // takes at speed: the overhead plus each quadlet at 16 units (S100)
    // halving with each speed step.
    static uint32_t bandwidthUnits(uint32_t bytes, IsochSpeed speed);

    // Takes the lowest free channel among `acceptable` (bit n: channel n).
    std::optional<uint32_t> allocateChannel(uint64_t acceptable = kAllIsochChannels);
    // False, with nothing changed, for a channel that is not allocated.
    bool releaseChannel(uint32_t channel);

    // False, with nothing taken, when fewer units are free.
    bool allocateBandwidth(uint32_t units);
    // False, with nothing changed, for more units than are allocated.
    bool releaseBandwidth(uint32_t units);

    uint64_t freeChannels() const;
    uint32_t freeBandwidth() const;

private:
    mutable std::mutex mutex_;
    uint64_t free_ = kAllIsochChannels;
    uint32_t bandwidth_ = kTotalBandwidth;
};

}  // namespace platform::sim
