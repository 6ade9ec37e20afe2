// The extended application protocol block of a simulated Vesk interface:
// its quadlets, which of them the host writes, and what each command does
// to them. No timing and no bus: the device starts a command and finishes
// it when its time comes. Not thread-safe; the device's lock guards it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "VeskDeviceConfig.h"

namespace platform::sim {

// Section offsets and sizes in quadlets from the block's start, as the true
// table holds them; sections lie back to back after the table.
struct VeskEapLayout {
    std::array<vesk::EAP_SECTION_PAIR, vesk::EAP_SECTIONS> sections{};
    uint32_t quadlets = 0;

    static VeskEapLayout of(const VeskEapConfig& config);
    uint32_t at(vesk::EAP_SECTION s) const { return sections[s].offset; }
    uint32_t size(vesk::EAP_SECTION s) const { return sections[s].size; }
    bool in(vesk::EAP_SECTION s, uint32_t quadlet) const {
        return quadlet >= at(s) && quadlet - at(s) < size(s);
    }
};

// A range's stream configuration as the block holds it.
struct VeskEapStreams {
    std::vector<std::vector<uint32_t>> tx;
    std::vector<std::vector<uint32_t>> rx;
    bool operator==(const VeskEapStreams& o) const { return tx == o.tx && rx == o.rx; }
};

class VeskEapBlock {
public:
    // Peak quadlets carry bits outside the level, so that a host that takes
    // them for the level stands out.
    static constexpr uint32_t kPeakNoise = 0xF000A5A5;

    enum class Copy { Registers, Flash };

    explicit VeskEapBlock(const VeskEapConfig& config);

    // True when [offset, offset + length) of the register space lies in the
    // block; a request that only overlaps it is an address error.
    bool contains(uint64_t offset, uint64_t length) const;
    bool overlaps(uint64_t offset, uint64_t length) const;

    // Bus-order bytes; the range lies in the block, in whole quadlets.
    void read(uint32_t offset, uint8_t* out, uint32_t length) const;
    // False (nothing written) for a write that touches a quadlet the host
    // does not write. A command written with its execute bit set while none
    // runs starts it (started); one written while a command runs is
    // counted and dropped.
    bool write(uint32_t offset, const uint8_t* in, uint32_t length, bool& started);

    bool executing() const;
    // Runs the command and clears its execute bit.
    void finish();

    // State as the registers (or the last flash store) hold it.
    std::vector<uint32_t> routes(uint32_t range, Copy from = Copy::Registers) const;
    VeskEapStreams streams(uint32_t range, Copy from = Copy::Registers) const;
    std::vector<uint32_t> mixer(Copy from = Copy::Registers) const;  // row by output
    std::vector<uint32_t> standAlone(Copy from = Copy::Registers) const;
    std::vector<uint32_t> appSpace(Copy from = Copy::Registers) const;
    uint32_t command() const;
    void setPeak(uint32_t route, uint32_t level);
    void setSaturation(uint32_t flags);

    uint64_t commands() const { return commands_; }
    uint64_t flashStores() const { return flashStores_; }
    uint64_t refusedLoads() const { return refusedLoads_; }
    uint64_t interleaved() const { return interleaved_; }

private:
    const std::vector<uint32_t>& words(Copy from) const { return from == Copy::Flash ? flash_ : words_; }
    std::vector<uint32_t> section(vesk::EAP_SECTION s, Copy from) const;
    bool hostWritable(uint32_t quadlet) const;
    uint32_t rangeAt(uint32_t range, uint32_t byteOffset) const;
    void put(uint32_t at, const std::vector<uint32_t>& quadlets, uint32_t room);
    void putRange(uint32_t range, const VeskEapRange& r);
    void run(uint32_t command);
    bool loadStreams(uint32_t ranges);
    void loadRouting(uint32_t ranges);

    VeskEapLayout layout_;
    uint32_t maxRoutes_;  // what loads may hold
    uint32_t maxTx_;
    uint32_t maxRx_;
    std::vector<uint32_t> words_;  // host order
    std::vector<uint32_t> flash_;  // all of them at the last store
    uint64_t commands_ = 0;
    uint64_t flashStores_ = 0;
    uint64_t refusedLoads_ = 0;
    uint64_t interleaved_ = 0;
};

}  // namespace platform::sim
