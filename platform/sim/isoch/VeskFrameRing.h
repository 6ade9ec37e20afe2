// The audio frames a receiver entry kept, by the device frame at which
// each is presented. A frame's slot is its index modulo the capacity, so
// that a loopback finds any kept frame at once and a newer frame replaces
// the one a capacity before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::sim {

// Frames in index order, a sample vector per channel.
struct VeskReceivedAudio {
    std::vector<uint64_t> frames;
    std::vector<std::vector<int32_t>> channels;  // channels[c][i]: channel c of frames[i]
};

class VeskFrameRing {
public:
    VeskFrameRing(uint32_t channels, size_t capacity);

    uint32_t channels() const { return channels_; }
    size_t capacity() const { return tags_.size(); }

    void put(uint64_t frame, const int32_t* samples);
    // False when the ring does not hold that frame.
    bool get(uint64_t frame, uint32_t channel, int32_t& sample) const;
    VeskReceivedAudio contents() const;
    void clear();

private:
    static constexpr uint64_t kEmpty = ~0ull;

    uint32_t channels_;
    std::vector<uint64_t> tags_;  // frame held by each slot
    std::vector<int32_t> samples_;
};

}  // namespace platform::sim
