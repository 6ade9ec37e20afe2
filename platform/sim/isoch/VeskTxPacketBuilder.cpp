/*
 * Builds each cycle's packet from two running positions: nextFrame_, the first frame not yet sent
 * or dropped, and dbc_, the data block counter. build() compares the frames due by the cycle's
 * start with nextFrame_, writes the CIP header, and for a data packet fills the blocks from the
 * source and then advances both. Injected faults wait in faults_ and are used up as packets are
 * built.
 */
#include "VeskTxPacketBuilder.h"

#include <cstring>

#include "FwTypes.h"

namespace platform::sim {
namespace {

// Spends one of a fault's remaining packets.
bool take(uint32_t& remaining) {
    if (remaining == 0) return false;
    --remaining;
    return true;
}

}  // namespace

// Setting the low bit keeps the random state from being zero, which xorshift could never leave.
VeskTxPacketBuilder::VeskTxPacketBuilder(uint32_t transferDelayTicks, uint64_t jitterSeed)
    : transferDelayTicks_(transferDelayTicks), random_(jitterSeed | 1) {}

void VeskTxPacketBuilder::restart(const VeskSampleClock& clock, uint64_t cycle) {
    // dbc_ is left alone, so the block count runs on across a restart.
    nextFrame_ = clock.framesBefore(cycleStartTick(cycle));
}

void VeskTxPacketBuilder::inject(VeskTxFault fault, uint32_t count) {
    switch (fault) {
        case VeskTxFault::DbcGap: faults_.dbcSkip += count; break;
        case VeskTxFault::BadFmt: faults_.badFmt += count; break;
        case VeskTxFault::BadFdf: faults_.badFdf += count; break;
        case VeskTxFault::BadDbs: faults_.badDbs += count; break;
        case VeskTxFault::Oversize: faults_.oversize += count; break;
    }
}

VeskSentPacket VeskTxPacketBuilder::build(const VeskStreamFormat& format, const VeskSampleClock& clock,
                                          uint64_t cycle, bool dataAllowed, VeskTxSource& source,
                                          uint8_t* out, uint32_t capacity) {
    VeskSentPacket sent;
    sent.cycle = cycle;
    if (capacity < kCipHeaderBytes) return sent;
    bool data = takeData(format, clock.framesBefore(cycleStartTick(cycle)), dataAllowed, capacity);
    // The jump goes in before the header is written, on an empty packet as well, and wraps at 8
    // bits: 250 plus 10 gives 4.
    dbc_ = uint8_t(dbc_ + faults_.dbcSkip);
    faults_.dbcSkip = 0;

    sent.dbc = dbc_;
    sent.syt = data ? syt(clock) : kNoSyt;
    sent.length = kCipHeaderBytes;
    writeCip(header(format, sent.syt), out);
    if (data) {
        sent.blocks = format.blocks();
        sent.firstFrame = nextFrame_;
        sent.frames = format.sytInterval;
        writeBlocks(format, dbc_, source, out);
        sent.length = format.dataPacketBytes();
        if (take(faults_.oversize)) sent.length = pad(sent.length, capacity, out);
        // Both positions advance only after the header, SYT and blocks have used the old values;
        // an empty packet moves neither here.
        dbc_ = uint8_t(dbc_ + sent.blocks);
        nextFrame_ += sent.frames;
    }
    return sent;
}

// Whether this cycle's packet carries data; moves past frames that will
// never go out.
bool VeskTxPacketBuilder::takeData(const VeskStreamFormat& format, uint64_t due, bool dataAllowed,
                                   uint32_t capacity) {
    bool possible = dataAllowed && format.canCarryData() && format.dataPacketBytes() <= capacity;
    if (!possible) {
        // Keeps up with the clock while no data may flow, so that data starts with current frames
        // instead of a backlog.
        if (due > nextFrame_) nextFrame_ = due;
        return false;
    }
    uint64_t interval = format.sytInterval;
    // Blocking mode never falls a packet behind at the standard rates; a
    // backlog arises only when the rate changed under the stream.
    if (due >= nextFrame_ + 2 * interval) nextFrame_ = due - interval;
    return due >= nextFrame_ + interval;
}

CipHeader VeskTxPacketBuilder::header(const VeskStreamFormat& format, uint16_t syt) {
    CipHeader h;
    h.sid = format.sourceId;
    h.dbs = uint8_t(format.dbs());
    h.dbc = dbc_;
    h.fdf = format.fdf;
    h.syt = syt;
    // A corrupted field has its lowest bit flipped: it then matches neither
    // the stream's value nor, for the FDF of a running stream, 0xFF.
    if (take(faults_.badFmt)) h.fmtByte ^= 1;
    if (take(faults_.badFdf)) h.fdf ^= 1;
    if (take(faults_.badDbs)) h.dbs ^= 1;
    return h;
}

uint16_t VeskTxPacketBuilder::syt(const VeskSampleClock& clock) {
    // Signed, since jitter can exceed the delay; a time before tick 0 is held at 0 instead of
    // wrapping.
    int64_t tick = int64_t(clock.frameTick(nextFrame_)) + transferDelayTicks_ + jitter();
    return sytOf(uint64_t(tick < 0 ? 0 : tick));
}

int64_t VeskTxPacketBuilder::jitter() {
    if (jitterTicks_ == 0) return 0;
    // xorshift64*: cheap, and the same sequence on every run.
    random_ ^= random_ >> 12;
    random_ ^= random_ << 25;
    random_ ^= random_ >> 27;
    uint64_t r = random_ * 0x2545F4914F6CDD1Dull;
    // For 24 ticks, r % 49 gives 0 to 48, and subtracting 24 gives -24 to 24.
    return int64_t(r % (2 * uint64_t(jitterTicks_) + 1)) - int64_t(jitterTicks_);
}

void VeskTxPacketBuilder::writeBlocks(const VeskStreamFormat& format, uint8_t dbc, VeskTxSource& source,
                                      uint8_t* out) {
    const uint32_t perBlock = format.framesPerBlock();
    const uint32_t audioQuadlets = perBlock * format.audioChannels;
    uint8_t* block = out + kCipHeaderBytes;
    for (uint32_t b = 0; b < format.blocks(); ++b, block += 4 * format.dbs()) {
        uint64_t frame = nextFrame_ + uint64_t(b) * perBlock;
        for (uint32_t c = 0; c < format.audioChannels; ++c) {
            for (uint32_t j = 0; j < perBlock; ++j) {
                // A channel's frames lie side by side: with two frames per block, frame 1 of
                // channel 1 is quadlet 1 * 2 + 1 = 3, at byte 12 of the block.
                storeBE32(block + 4 * (c * perBlock + j), vesk::am824Audio(source.sample(c, frame + j)));
            }
        }
        if (format.midi) {
            uint8_t bytes[kMaxMidiBytesPerQuadlet];
            uint32_t port = vesk::am824MidiPort(dbc, b);
            uint32_t count = source.midi(port, bytes, kMaxMidiBytesPerQuadlet);
            if (count > kMaxMidiBytesPerQuadlet) count = kMaxMidiBytesPerQuadlet;
            storeBE32(block + 4 * audioQuadlets, vesk::am824Midi(bytes, count));
        }
    }
}

// Doubles the packet's length with zeros, as far as capacity allows.
uint32_t VeskTxPacketBuilder::pad(uint32_t length, uint32_t capacity, uint8_t* out) {
    // Counts the header once: 8 bytes of header and 256 of blocks make 264, padded to 520.
    uint32_t padded = 2 * length - kCipHeaderBytes;
    if (padded > capacity) padded = capacity;
    std::memset(out + length, 0, padded - length);
    return padded;
}

}  // namespace platform::sim
