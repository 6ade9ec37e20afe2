/*
 * Keeps the protocol block as one array of host-order quadlets and applies host commands to it.
 * The layout is computed once from the config and locates every section, while the table the host
 * reads is ordinary data in the array. The host stages routes and streams through write(), then a
 * command word with the execute bit marks the block as executing. The device later calls finish(),
 * which copies the staged sections into the chosen ranges or snapshots the whole array as flash.
 * The state getters read either the registers or that snapshot.
 */
#include "VeskEapBlock.h"

#include <algorithm>

#include "FwTypes.h"

namespace platform::sim {
namespace {

using namespace vesk;

constexpr uint32_t kFirstSection = 0x20;  // quadlets: the table and room after it
constexpr uint32_t kCommandQuadlets = 1;

// Two counts come first, then the descriptors of both directions as one run, so the sum of tx and
// rx streams is enough to size a configuration.
uint32_t streamConfigQuadlets(uint32_t streams) {
    return EAP_STRM_CFG_HEADER / 4 + streams * EAP_STREAM_DESC_QUADLETS;
}

}  // namespace

VeskEapLayout VeskEapLayout::of(const VeskEapConfig& c) {
    // The order here is the order in the block. With four capability quadlets, the first section
    // takes quadlets 32 to 35, the command is quadlet 36 and the mixer starts at 37.
    const uint32_t sizes[EAP_SECTIONS] = {
        c.capabilityQuadlets,
        kCommandQuadlets,
        1 + c.mixerInputs * c.mixerOutputs,
        c.maxRoutes,
        1 + c.maxRoutes,
        streamConfigQuadlets(c.maxTxStreams + c.maxRxStreams),
        EAP_CURRENT_CONFIG_QUADLETS,
        c.standAloneQuadlets,
        c.appSpaceQuadlets,
    };
    VeskEapLayout l;
    uint32_t next = kFirstSection;
    for (uint32_t s = 0; s < EAP_SECTIONS; ++s) {
        // Skipping keeps the default pair, so in() is false for every quadlet and put() gets no
        // room. A zero size in another section still gets a real offset.
        if (s == EAP_APP_SPACE && sizes[s] == 0) continue;  // pair 0, 0
        l.sections[s] = {next, sizes[s]};
        next += sizes[s];
    }
    l.quadlets = next;
    return l;
}

// The order matters: the table and the sections are filled from the true layout, the lies then
// overwrite single quadlets, and the flash copy is taken last so that it starts out equal to the
// registers.
VeskEapBlock::VeskEapBlock(const VeskEapConfig& config)
    : layout_(VeskEapLayout::of(config)),
      maxRoutes_(config.maxRoutes),
      maxTx_(config.maxTxStreams),
      maxRx_(config.maxRxStreams),
      words_(layout_.quadlets, 0) {
    for (uint32_t s = 0; s < EAP_SECTIONS; ++s) {
        words_[2 * s] = layout_.sections[s].offset;
        words_[2 * s + 1] = layout_.sections[s].size;
    }
    uint32_t* caps = &words_[layout_.at(EAP_CAPABILITIES)];
    const uint32_t capWords[EAP_CAPABILITY_QUADLETS] = {
        eapRouterCaps(config.maxRoutes), eapMixerCaps(config.mixerInputs, config.mixerOutputs),
        eapGeneralCaps(config.maxTxStreams, config.maxRxStreams), 0};
    // A shorter capability section cuts the list off, and a longer one keeps zeros after it.
    std::copy(capWords, capWords + std::min(config.capabilityQuadlets, EAP_CAPABILITY_QUADLETS), caps);
    // Coefficients start one quadlet in, behind the saturation flags, so the room is one less than
    // the section size.
    put(layout_.at(EAP_MIXER) + 1, config.mixer, layout_.size(EAP_MIXER) - 1);
    setSaturation(config.saturation);
    for (uint32_t r = 0; r < config.maxRoutes; ++r) {
        setPeak(r, r < config.peaks.size() ? config.peaks[r] : 0);
    }
    put(layout_.at(EAP_STAND_ALONE), config.standAlone, layout_.size(EAP_STAND_ALONE));
    put(layout_.at(EAP_APP_SPACE), config.appSpace, layout_.size(EAP_APP_SPACE));
    for (uint32_t r = 0; r < config.ranges.size() && r < EAP_RANGES; ++r) putRange(r, config.ranges[r]);
    // Lies change only what the registers show: layout_ keeps the true offsets, so the block goes
    // on working behind a false table. Byte offset 12, for example, is quadlet 3, the size in the
    // second table pair.
    for (const VeskEapLie& lie : config.lies) words_[lie.offset / 4] = lie.value;
    flash_ = words_;
}

// Copies at most room quadlets, so a long list cannot spill into the next section. A short list
// leaves the remaining quadlets as they were.
void VeskEapBlock::put(uint32_t at, const std::vector<uint32_t>& quadlets, uint32_t room) {
    std::copy_n(quadlets.begin(), std::min<size_t>(quadlets.size(), room), words_.begin() + at);
}

// Range strides and offsets are in bytes and the array counts quadlets, hence the division.
uint32_t VeskEapBlock::rangeAt(uint32_t range, uint32_t byteOffset) const {
    return layout_.at(EAP_CURRENT_CONFIG) + (range * EAP_RANGE_STRIDE + byteOffset) / 4;
}

void VeskEapBlock::putRange(uint32_t range, const VeskEapRange& r) {
    uint32_t routing = rangeAt(range, EAP_RANGE_ROUTING_OFFSET);
    words_[routing] = uint32_t(r.routes.size());
    put(routing + 1, r.routes, kMaxEapRoutes);
    uint32_t config = rangeAt(range, EAP_RANGE_STRM_CFG_OFFSET);
    words_[config] = uint32_t(r.txStreams.size());
    words_[config + 1] = uint32_t(r.rxStreams.size());
    uint32_t at = rangeAt(range, EAP_RANGE_STREAMS_OFFSET);
    // The rx descriptors follow directly on the last tx one, with no gap for unused tx streams.
    // streams() relies on the same packing to tell them apart by count.
    for (const auto* list : {&r.txStreams, &r.rxStreams}) {
        for (const std::vector<uint32_t>& desc : *list) {
            put(at, desc, EAP_STREAM_DESC_QUADLETS);
            at += EAP_STREAM_DESC_QUADLETS;
        }
    }
}

bool VeskEapBlock::contains(uint64_t offset, uint64_t length) const {
    // Offsets are absolute register offsets. The 64-bit sums keep a request near the top of the
    // 32-bit range from wrapping round into the block.
    return offset >= EAP_BLOCK && offset + length <= EAP_BLOCK + 4 * uint64_t(layout_.quadlets);
}

bool VeskEapBlock::overlaps(uint64_t offset, uint64_t length) const {
    return offset < EAP_BLOCK + 4 * uint64_t(layout_.quadlets) && EAP_BLOCK < offset + length;
}

void VeskEapBlock::read(uint32_t offset, uint8_t* out, uint32_t length) const {
    // There is no bounds check here, so the caller must have asked contains() first.
    uint32_t first = (offset - EAP_BLOCK) / 4;
    for (uint32_t q = 0; q < length / 4; ++q) storeBE32(out + 4 * q, words_[first + q]);
}

// The section table, capabilities, peaks and current configuration fall through to false. The host
// changes the current configuration only by staging new data and running a load.
bool VeskEapBlock::hostWritable(uint32_t q) const {
    if (layout_.in(EAP_COMMAND, q)) return q == layout_.at(EAP_COMMAND);
    if (layout_.in(EAP_MIXER, q)) return q != layout_.at(EAP_MIXER) + EAP_MIXER_SATURATION;
    return layout_.in(EAP_NEW_ROUTING, q) || layout_.in(EAP_NEW_STREAM_CONFIG, q) ||
           layout_.in(EAP_STAND_ALONE, q) || layout_.in(EAP_APP_SPACE, q);
}

bool VeskEapBlock::write(uint32_t offset, const uint8_t* in, uint32_t length, bool& started) {
    started = false;
    uint32_t first = (offset - EAP_BLOCK) / 4;
    uint32_t count = length / 4;
    // All quadlets are checked before the first is stored, which is what makes a refused write
    // leave no trace.
    for (uint32_t q = first; q < first + count; ++q) {
        if (!hostWritable(q)) return false;
    }
    uint32_t command = layout_.at(EAP_COMMAND);
    for (uint32_t q = 0; q < count; ++q) {
        uint32_t value = loadBE32(in + 4 * q);
        if (first + q == command) {
            // One command at a time: a second one meets a host that did not
            // wait for the first.
            if (executing()) {
                ++interleaved_;
                // Only the command quadlet is dropped; the other quadlets of the same request are
                // still stored, and the write still succeeds.
                continue;
            }
            // A command word without the execute bit is stored but starts nothing.
            started = value & EAP_CMD_EXECUTE;
        }
        words_[first + q] = value;
    }
    return true;
}

bool VeskEapBlock::executing() const { return command() & EAP_CMD_EXECUTE; }

uint32_t VeskEapBlock::command() const { return words_[layout_.at(EAP_COMMAND)]; }

// The command works on the quadlets as they are now, not as they were when it started, so anything
// staged in between counts. Unknown opcodes are counted too and complete without effect.
void VeskEapBlock::finish() {
    if (!executing()) return;
    uint32_t word = command();
    ++commands_;
    run(word);
    words_[layout_.at(EAP_COMMAND)] = word & ~EAP_CMD_EXECUTE;
}

void VeskEapBlock::run(uint32_t command) {
    uint32_t ranges = command & EAP_CMD_RANGES;
    switch (command & EAP_CMD_OPCODE_MASK) {
        case EAP_OP_LOAD_ROUTING: loadRouting(ranges); break;
        case EAP_OP_LOAD_ROUTING_AND_STREAMS:
            // Streams go first because their refusal must also keep the routing from being loaded.
            if (loadStreams(ranges)) loadRouting(ranges);
            break;
        case EAP_OP_STORE_FLASH:
            ++flashStores_;
            flash_ = words_;
            break;
        default: break;
    }
}

// A load beyond what the device has is refused whole.
void VeskEapBlock::loadRouting(uint32_t ranges) {
    uint32_t from = layout_.at(EAP_NEW_ROUTING);
    uint32_t n = words_[from];
    // The count comes from the host, so it is checked before it sizes the copy. A refusal counts
    // once, however many ranges were named.
    if (n > maxRoutes_) {
        ++refusedLoads_;
        return;
    }
    for (uint32_t r = 0; r < EAP_RANGES; ++r) {
        // The shift binds before the mask: r = 0, 1, 2 tests the low, middle and high bits in
        // turn.
        if (!(ranges & EAP_CMD_RANGE_LOW << r)) continue;
        // The count travels with its entries, so three routes copy four quadlets. Older entries
        // past the new count stay in place but are no longer read.
        std::copy_n(words_.begin() + from, n + 1, words_.begin() + rangeAt(r, EAP_RANGE_ROUTING_OFFSET));
    }
}

bool VeskEapBlock::loadStreams(uint32_t ranges) {
    uint32_t from = layout_.at(EAP_NEW_STREAM_CONFIG);
    uint32_t tx = words_[from], rx = words_[from + 1];
    // Each count is checked alone before they are added, so the sum that sizes the copy below
    // cannot overflow.
    if (tx > maxTx_ || rx > maxRx_) {
        ++refusedLoads_;
        return false;
    }
    for (uint32_t r = 0; r < EAP_RANGES; ++r) {
        if (!(ranges & EAP_CMD_RANGE_LOW << r)) continue;
        std::copy_n(words_.begin() + from, streamConfigQuadlets(tx + rx),
                    words_.begin() + rangeAt(r, EAP_RANGE_STRM_CFG_OFFSET));
    }
    return true;
}

std::vector<uint32_t> VeskEapBlock::routes(uint32_t range, Copy from) const {
    const std::vector<uint32_t>& w = words(from);
    uint32_t at = rangeAt(range, EAP_RANGE_ROUTING_OFFSET);
    // A lie may have replaced the count, so it is capped before it is used to form the end of the
    // copy.
    uint32_t n = std::min(w[at], kMaxEapRoutes);
    return {w.begin() + at + 1, w.begin() + at + 1 + n};
}

VeskEapStreams VeskEapBlock::streams(uint32_t range, Copy from) const {
    const std::vector<uint32_t>& w = words(from);
    uint32_t config = rangeAt(range, EAP_RANGE_STRM_CFG_OFFSET);
    uint32_t tx = std::min(w[config], kMaxEapStreams);
    // The rx count gets only what tx leaves: when tx alone reaches kMaxEapStreams, rx becomes 0
    // and the walk stays within the descriptors' room.
    uint32_t rx = std::min(w[config + 1], kMaxEapStreams - tx);
    VeskEapStreams s;
    uint32_t at = rangeAt(range, EAP_RANGE_STREAMS_OFFSET);
    for (uint32_t i = 0; i < tx + rx; ++i, at += EAP_STREAM_DESC_QUADLETS) {
        (i < tx ? s.tx : s.rx).emplace_back(w.begin() + at, w.begin() + at + EAP_STREAM_DESC_QUADLETS);
    }
    return s;
}

std::vector<uint32_t> VeskEapBlock::section(EAP_SECTION s, Copy from) const {
    const std::vector<uint32_t>& w = words(from);
    return {w.begin() + layout_.at(s), w.begin() + layout_.at(s) + layout_.size(s)};
}

std::vector<uint32_t> VeskEapBlock::mixer(Copy from) const {
    std::vector<uint32_t> m = section(EAP_MIXER, from);
    // Without this the flags would be taken for the first coefficient and every index would be off
    // by one.
    m.erase(m.begin());  // the saturation flags
    return m;
}

std::vector<uint32_t> VeskEapBlock::standAlone(Copy from) const { return section(EAP_STAND_ALONE, from); }

std::vector<uint32_t> VeskEapBlock::appSpace(Copy from) const { return section(EAP_APP_SPACE, from); }

void VeskEapBlock::setPeak(uint32_t route, uint32_t level) {
    if (route < layout_.size(EAP_PEAKS)) {
        // The level takes bits 16 to 27 and is cut to 12 bits, so level 0x123 is stored as
        // 0xF123A5A5.
        words_[layout_.at(EAP_PEAKS) + route] = kPeakNoise | (level & 0xFFF) << 16;
    }
}

// This is the device's way in: hostWritable() refuses the same quadlet to the host.
void VeskEapBlock::setSaturation(uint32_t flags) {
    words_[layout_.at(EAP_MIXER) + EAP_MIXER_SATURATION] = flags;
}

}  // namespace platform::sim
