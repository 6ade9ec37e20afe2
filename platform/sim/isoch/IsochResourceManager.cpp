/*
 * Hands out one bus's channels from a bit mask and its bandwidth from a counter, both under one
 * mutex. The two are independent: a caller that gets a channel but no bandwidth still holds the
 * channel until it releases it.
 */
#include "IsochResourceManager.h"

namespace platform::sim {

uint32_t IsochResourceManager::bandwidthUnits(uint32_t bytes, IsochSpeed speed) {
    uint32_t quadlets = (bytes + 3) / 4;
    // At S400 a quadlet costs 16 >> 2 = 4 units, so 10 bytes round up to 3 quadlets and take 88 +
    // 12 = 100.
    uint32_t perQuadlet = 16u >> static_cast<uint32_t>(speed);
    return kPacketOverhead + quadlets * perQuadlet;
}

std::optional<uint32_t> IsochResourceManager::allocateChannel(uint64_t acceptable) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t candidates = free_ & acceptable;
    // __builtin_ctzll is undefined for 0, so an empty choice has to leave here.
    if (!candidates) return std::nullopt;
    uint32_t channel = static_cast<uint32_t>(__builtin_ctzll(candidates));
    free_ &= ~(1ull << channel);
    return channel;
}

bool IsochResourceManager::releaseChannel(uint32_t channel) {
    // Checked before the shift, which is undefined from 64 on.
    if (channel >= kIsochChannels) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t bit = 1ull << channel;
    if (free_ & bit) return false;
    free_ |= bit;
    return true;
}

bool IsochResourceManager::allocateBandwidth(uint32_t units) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (units > bandwidth_) return false;
    bandwidth_ -= units;
    return true;
}

bool IsochResourceManager::releaseBandwidth(uint32_t units) {
    std::lock_guard<std::mutex> lock(mutex_);
    // bandwidth_ never exceeds the total, so the subtraction cannot wrap.
    if (units > kTotalBandwidth - bandwidth_) return false;
    bandwidth_ += units;
    return true;
}

uint64_t IsochResourceManager::freeChannels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_;
}

uint32_t IsochResourceManager::freeBandwidth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bandwidth_;
}

}  // namespace platform::sim
