/*
 * Stores frames in a fixed set of slots, each tagged with the frame it holds. put() overwrites
 * whatever the slot held, and get() believes a slot only if its tag matches, so a replaced frame
 * reads as absent.
 */
#include "VeskFrameRing.h"

#include <algorithm>
#include <stdexcept>

namespace platform::sim {

VeskFrameRing::VeskFrameRing(uint32_t channels, size_t capacity)
    : channels_(channels), tags_(capacity, kEmpty), samples_(capacity * channels) {
    // The slot computations take a remainder by the capacity, which must not be 0.
    if (capacity == 0) throw std::invalid_argument("a frame ring needs room for a frame");
}

void VeskFrameRing::put(uint64_t frame, const int32_t* samples) {
    // With a capacity of 16384, frame 16385 lands in slot 1 and replaces frame 1.
    size_t slot = frame % tags_.size();
    tags_[slot] = frame;
    std::copy(samples, samples + channels_, samples_.begin() + slot * channels_);
}

bool VeskFrameRing::get(uint64_t frame, uint32_t channel, int32_t& sample) const {
    size_t slot = frame % tags_.size();
    if (channel >= channels_ || tags_[slot] != frame) return false;
    sample = samples_[slot * channels_ + channel];
    return true;
}

VeskReceivedAudio VeskFrameRing::contents() const {
    std::vector<size_t> slots;
    for (size_t i = 0; i < tags_.size(); ++i) {
        if (tags_[i] != kEmpty) slots.push_back(i);
    }
    // Once frames wrap around, slot order is no longer frame order.
    std::sort(slots.begin(), slots.end(), [&](size_t a, size_t b) { return tags_[a] < tags_[b]; });
    VeskReceivedAudio audio;
    audio.channels.assign(channels_, {});
    for (size_t slot : slots) {
        audio.frames.push_back(tags_[slot]);
        for (uint32_t c = 0; c < channels_; ++c) audio.channels[c].push_back(samples_[slot * channels_ + c]);
    }
    return audio;
}

// Old samples stay in memory, but without a tag nothing reads them.
void VeskFrameRing::clear() { std::fill(tags_.begin(), tags_.end(), kEmpty); }

}  // namespace platform::sim
