/*
 * Takes a packet through keep(), accept(), checkDbc(), presentation() and takeBlocks(), counting
 * errors on the way. The order matters: a DBC break clears placed_, and the packet's presentation
 * time then sets nextFrame_ anew before its samples are stored. stop() resets the stream's state
 * but keeps the statistics, while clear() does the reverse.
 */
#include "VeskReceiver.h"

#include <stdexcept>

#include "FwTypes.h"

namespace platform::sim {

void VeskTickStats::add(int64_t value) {
    // The first value sets both bounds; otherwise the initial 0 would remain as a false minimum or
    // maximum.
    if (count == 0 || value < min) min = value;
    if (count == 0 || value > max) max = value;
    ++count;
    sum += value;
    last = value;
}

uint64_t VeskRxCounters::errors() const {
    return shortPackets + headerErrors + sidErrors + dbsErrors + fmtErrors + fdfErrors + lengthErrors +
           oversize + dbcErrors + labelErrors + sytErrors;
}

VeskReceiver::VeskReceiver(uint32_t audioChannels)
    : frames_(audioChannels, kFramesKept), frame_(audioChannels) {}

void VeskReceiver::receive(uint64_t cycle, const IsochPacket& packet, const VeskStreamFormat& expected,
                           const VeskSampleClock& clock) {
    // Done before any check, so that rejected packets show up in lastReceived() too.
    keep(cycle, packet);
    VeskRxCounters& n = stats_.counters;
    ++n.packets;
    if (!running_) ++n.streamStarts;
    running_ = true;
    uint32_t blocks = 0;
    if (!accept(packet.payload, packet.length(), expected, blocks)) {
        ++n.rejected;
        return;
    }
    CipHeader h = readCip(packet.payload);
    // A rejected packet never gets here and leaves expectedDbc_ alone, which is why its loss shows
    // at the next good one.
    checkDbc(h.dbc, blocks);
    if (blocks == 0) {
        ++n.emptyPackets;
        if (h.syt != kNoSyt) ++n.sytErrors;
        return;
    }
    ++n.dataPackets;
    uint64_t tick = 0;
    bool timed = presentation(h.syt, cycle, tick);
    // Without a usable SYT the stream stays unplaced: takeBlocks() still checks labels and takes
    // MIDI, but stores no frames.
    if (timed && !placed_) {
        nextFrame_ = clock.nearestFrame(tick);
        placed_ = true;
    }
    // Measured before takeBlocks() advances nextFrame_. For the packet that places the stream it
    // is at most about half a frame period, some 256 ticks at 48 kHz.
    if (timed) stats_.phase.add(int64_t(tick) - int64_t(clock.frameTick(nextFrame_)));
    takeBlocks(packet.payload + kCipHeaderBytes, blocks, h.dbc, expected);
}

void VeskReceiver::keep(uint64_t cycle, const IsochPacket& packet) {
    // Fills up to kKept slots, then overwrites the oldest; next_ is always
    // the slot written next, so it is the oldest once the ring is full.
    Received& slot = ring_.size() < kKept ? ring_.emplace_back() : ring_[next_];
    next_ = (next_ + 1) % kKept;
    slot.cycle = cycle;
    slot.header = packet.header;
    // Copied, because the packet's payload is valid only during its cycle.
    slot.payload.assign(packet.payload, packet.payload + packet.length());
}

// The header and length checks; blocks: the data blocks the packet carries.
bool VeskReceiver::accept(const uint8_t* payload, uint32_t length, const VeskStreamFormat& expected,
                          uint32_t& blocks) {
    VeskRxCounters& n = stats_.counters;
    if (length < kCipHeaderBytes) {
        ++n.shortPackets;
        return false;
    }
    CipHeader h = readCip(payload);
    // The checks below don't stop at the first fault, so one packet can raise several counters;
    // any rise in the total rejects it.
    uint64_t before = n.errors();
    if (h.eoh0 != 0 || h.fnQpcSph != 0) ++n.headerErrors;
    if (h.sid != expected.sourceId) ++n.sidErrors;
    if (h.dbs != expected.dbs()) ++n.dbsErrors;
    if (h.fmtByte != kCipFmtByte) ++n.fmtErrors;

    // Blocks are counted in the stream's DBS, whatever the header says.
    uint32_t bytes = length - kCipHeaderBytes;
    uint32_t blockBytes = 4 * expected.dbs();
    // The test for 0 protects the division when the format has no quadlets. With a DBS of 8 and 8
    // blocks expected, 256 bytes pass, 128 bytes are 4 blocks and a length error, and 512 bytes
    // are 16 and oversize.
    if (bytes != 0 && (blockBytes == 0 || bytes % blockBytes != 0)) {
        ++n.lengthErrors;
    } else {
        blocks = bytes ? bytes / blockBytes : 0;
        if (blocks > expected.blocks()) {
            ++n.oversize;
        } else if (blocks != 0 && blocks != expected.blocks()) {
            ++n.lengthErrors;
        }
    }
    // A packet without data may carry either the stream's FDF or the no-data value.
    if (h.fdf != expected.fdf && !(h.fdf == kNoDataFdf && bytes == 0)) ++n.fdfErrors;
    return n.errors() == before;
}

void VeskReceiver::checkDbc(uint8_t dbc, uint32_t blocks) {
    // After a mismatch the count resumes from this packet's DBC, so one gap is one error.
    if (haveDbc_ && dbc != expectedDbc_) {
        ++stats_.counters.dbcErrors;
        placed_ = false;
    }
    haveDbc_ = true;
    // Wraps at 8 bits: 252 plus 8 blocks expects 4. An empty packet adds nothing, so the next must
    // repeat its DBC.
    expectedDbc_ = uint8_t(dbc + blocks);
}

// The presentation time of a data packet's first frame, with the SYT checks.
bool VeskReceiver::presentation(uint16_t syt, uint64_t cycle, uint64_t& tick) {
    if (!sytTick(syt, cycle, tick)) {
        ++stats_.counters.sytErrors;
        return false;
    }
    int64_t lead = int64_t(tick) - int64_t(cycleStartTick(cycle));
    stats_.lead.add(lead);
    // A late or too distant stamp is counted, yet still names a tick and may place the stream.
    if (lead < 0 || lead > kMaxLeadTicks) ++stats_.counters.sytErrors;
    return true;
}

void VeskReceiver::takeBlocks(const uint8_t* data, uint32_t count, uint8_t dbc,
                              const VeskStreamFormat& format) {
    const uint32_t perBlock = format.framesPerBlock();
    const uint32_t channels = format.audioChannels;
    for (uint32_t b = 0; b < count; ++b, data += 4 * format.dbs()) {
        for (uint32_t j = 0; j < perBlock; ++j) {
            for (uint32_t c = 0; c < channels; ++c) {
                // A block holds all frames of one channel before the next channel's: with 2 frames
                // per block, frame 0 of channel 1 is quadlet 2. audio() runs even for unplaced
                // frames, to count their label errors.
                frame_[c] = audio(loadBE32(data + 4 * (c * perBlock + j)));
            }
            if (placed_) {
                frames_.put(nextFrame_++, frame_.data());
                ++stats_.counters.frames;
            }
        }
        // The MIDI quadlet follows the audio quadlets, and its port depends on the DBC and the
        // block's index.
        if (format.midi) {
            midiQuadlet(loadBE32(data + 4 * perBlock * channels), vesk::am824MidiPort(dbc, b));
        }
    }
}

int32_t VeskReceiver::audio(uint32_t quadlet) {
    if (quadlet == 0) {
        ++stats_.counters.blankQuadlets;
    } else if (vesk::am824Label(quadlet) != kAudioLabel) {
        ++stats_.counters.labelErrors;
    }
    // A wrongly labelled quadlet still yields its sample, so the frame count doesn't slip.
    return audioSample(quadlet);
}

void VeskReceiver::midiQuadlet(uint32_t quadlet, uint32_t port) {
    if (quadlet == 0) {
        ++stats_.counters.blankQuadlets;
        return;
    }
    if (!vesk::isAm824Midi(quadlet)) {
        ++stats_.counters.labelErrors;
        return;
    }
    std::deque<uint8_t>& queue = midi_[port];
    for (uint32_t i = 0; i < vesk::am824MidiCount(quadlet); ++i) {
        // A full queue drops its oldest byte; midiBytes goes on counting all that arrived.
        if (queue.size() == kMidiKept) queue.pop_front();
        queue.push_back(vesk::am824MidiByte(quadlet, i));
        ++stats_.counters.midiBytes;
    }
}

void VeskReceiver::stop() {
    running_ = false;
    // With no expected value, the next stream may begin at any DBC without an error.
    haveDbc_ = false;
    placed_ = false;
}

// Leaves running_, the expected DBC and the placement alone, so a stream in progress continues
// without a new start or a false DBC error.
void VeskReceiver::clear() {
    stats_ = {};
    ring_.clear();
    next_ = 0;
    frames_.clear();
    for (auto& queue : midi_) queue.clear();
}

std::vector<VeskReceiver::Received> VeskReceiver::lastReceived() const {
    std::vector<Received> ordered;
    // Until the ring is full next_ equals its size (or is 0 just as it fills), so the remainder
    // starts at slot 0; after that it starts at the oldest packet.
    for (size_t i = 0; i < ring_.size(); ++i) ordered.push_back(ring_[(next_ + i) % ring_.size()]);
    return ordered;
}

std::vector<uint8_t> VeskReceiver::midi(uint32_t port) const {
    if (port >= midi_.size()) throw std::out_of_range("no MIDI port " + std::to_string(port));
    return {midi_[port].begin(), midi_[port].end()};
}

}  // namespace platform::sim
