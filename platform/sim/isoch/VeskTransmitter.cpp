/*
 * Keeps one transmitter entry running: build() lets the packet builder fill buffer_, and the
 * builder calls back into sample() and midi() for the contents. sent() then books the packet built
 * last, so it belongs after build() and at most once per packet. Samples come from a looped
 * receiver ring where it has the channel, else from the channel's signal; MIDI comes from one
 * queue per port.
 */
#include "VeskTransmitter.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "IsochTypes.h"

namespace platform::sim {

VeskTransmitter::VeskTransmitter(uint32_t audioChannels, uint32_t midiPorts, uint64_t jitterSeed)
    : builder_(VeskTxPacketBuilder::kTransferDelayTicks, jitterSeed),
      buffer_(kMaxIsochPayload),
      midiPorts_(std::min<uint32_t>(midiPorts, kMidiPortsPerStream)) {
    for (uint32_t c = 0; c < audioChannels; ++c) signals_.push_back(defaultVeskSignal(c));
}

void VeskTransmitter::start(const VeskSampleClock& clock, uint64_t cycle) {
    active_ = true;
    startCycle_ = cycle;
    builder_.restart(clock, cycle);
}

const VeskSentPacket& VeskTransmitter::build(const VeskStreamFormat& format, const VeskSampleClock& clock,
                                             uint64_t cycle, bool dataAllowed) {
    // Set before the builder runs, because its callbacks use both: sample() needs the rate and
    // midi() adds to the byte count.
    rateHz_ = format.rateHz;
    lastMidiBytes_ = 0;
    last_ = builder_.build(format, clock, cycle, dataAllowed, *this, buffer_.data(),
                           uint32_t(buffer_.size()));
    return last_;
}

void VeskTransmitter::sent() {
    ++stats_.packets;
    ++(last_.blocks ? stats_.dataPackets : stats_.emptyPackets);
    stats_.frames += last_.frames;
    stats_.midiBytes += lastMidiBytes_;
    // Fills up to kSentKept slots, then overwrites the oldest.
    if (sent_.size() < kSentKept) {
        sent_.push_back(last_);
    } else {
        sent_[next_] = last_;
    }
    next_ = (next_ + 1) % kSentKept;
}

std::vector<VeskSentPacket> VeskTransmitter::lastSent() const {
    std::vector<VeskSentPacket> ordered;
    // While the record fills, next_ equals its size and the modulo starts at slot 0; once full,
    // next_ is the oldest slot. With all 64 in use and next_ at 3, the order is 3 to 63, then 0 to
    // 2.
    for (size_t i = 0; i < sent_.size(); ++i) ordered.push_back(sent_[(next_ + i) % sent_.size()]);
    return ordered;
}

void VeskTransmitter::setSignal(uint32_t channel, const VeskSignal& signal) {
    if (channel >= signals_.size()) throw std::out_of_range("no channel " + std::to_string(channel));
    signals_[channel] = signal;
}

void VeskTransmitter::queueMidi(uint32_t port, const std::vector<uint8_t>& bytes) {
    if (port >= midiPorts_) throw std::out_of_range("no MIDI port " + std::to_string(port));
    if (midi_[port].size() + bytes.size() > kMidiQueueLimit) {
        throw std::length_error("more than " + std::to_string(kMidiQueueLimit) + " MIDI bytes queued");
    }
    midi_[port].insert(midi_[port].end(), bytes.begin(), bytes.end());
}

void VeskTransmitter::setMidiBytesPerQuadlet(uint32_t count) {
    if (count < 1 || count > kMaxMidiBytesPerQuadlet) {
        throw std::invalid_argument("MIDI bytes per quadlet must be 1 to 3");
    }
    midiPerQuadlet_ = count;
}

void VeskTransmitter::loopFrom(const VeskFrameRing* ring, uint32_t delayFrames) {
    loop_ = ring;
    loopDelay_ = delayFrames;
}

int32_t VeskTransmitter::sample(uint32_t channel, uint64_t frame) {
    int32_t value = 0;
    if (looped(channel, frame, value)) return value;
    return channel < signals_.size() ? signals_[channel].sample(frame, rateHz_) : 0;
}

// A looped channel plays the kept frame, or silence when there is none.
bool VeskTransmitter::looped(uint32_t channel, uint64_t frame, int32_t& value) {
    if (!loop_ || channel >= loop_->channels()) return false;
    // The first test keeps the unsigned subtraction from wrapping during the first loopDelay_
    // frames.
    bool kept = frame >= loopDelay_ && loop_->get(frame - loopDelay_, channel, value);
    if (!kept) {
        value = 0;
        // Counted on channel 0 alone, so a missed frame counts once however many channels it has.
        if (channel == 0) ++stats_.loopbackMisses;
    }
    return true;
}

uint32_t VeskTransmitter::midi(uint32_t port, uint8_t* bytes, uint32_t max) {
    std::deque<uint8_t>& queue = midi_[port];
    uint32_t count = 0;
    // Bytes leave the queue here, in the order queued; sent() adds them to the statistics only
    // once the packet has gone out.
    while (count < max && count < midiPerQuadlet_ && !queue.empty()) {
        bytes[count++] = queue.front();
        queue.pop_front();
    }
    lastMidiBytes_ += count;
    return count;
}

}  // namespace platform::sim
