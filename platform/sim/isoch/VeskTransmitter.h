// One transmitter entry of a simulated Vesk interface: its packet builder,
// what its packets carry (a test signal per channel, or the audio a
// receiver entry kept, and queued MIDI bytes) and a record of what it sent.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "VeskFrameRing.h"
#include "VeskSignal.h"
#include "VeskTxPacketBuilder.h"

namespace platform::sim {

struct VeskTxStats {
    uint64_t packets = 0;  // handed to the bus
    uint64_t dataPackets = 0;
    uint64_t emptyPackets = 0;
    uint64_t frames = 0;
    uint64_t midiBytes = 0;
    // Looped-back frames that the receiver had not kept: sent as silence.
    uint64_t loopbackMisses = 0;
};

class VeskTransmitter : private VeskTxSource {
public:
    static constexpr size_t kSentKept = 64;
    static constexpr size_t kMidiQueueLimit = 65536;  // bytes per port

    VeskTransmitter(uint32_t audioChannels, uint32_t midiPorts, uint64_t jitterSeed);

    bool active() const { return active_; }
    uint64_t startCycle() const { return startCycle_; }
    void start(const VeskSampleClock& clock, uint64_t cycle);
    void stop() { active_ = false; }

    // Builds the packet of `cycle` into buffer().
    const VeskSentPacket& build(const VeskStreamFormat& format, const VeskSampleClock& clock,
                                uint64_t cycle, bool dataAllowed);
    const uint8_t* buffer() const { return buffer_.data(); }
    // The packet built last went out.
    void sent();

    VeskTxPacketBuilder& builder() { return builder_; }
    // Throws std::out_of_range for a channel past the entry's.
    void setSignal(uint32_t channel, const VeskSignal& signal);
    // Throws std::out_of_range for a port the entry does not have (the
    // blocks address 8 at most), std::length_error past kMidiQueueLimit
    // queued bytes.
    void queueMidi(uint32_t port, const std::vector<uint8_t>& bytes);
    // Throws std::invalid_argument for a count other than 1 to 3.
    void setMidiBytesPerQuadlet(uint32_t count);
    // Channels the ring has play its frame (f - delay) at frame f; null
    // ends the loopback.
    void loopFrom(const VeskFrameRing* ring, uint32_t delayFrames);

    const VeskTxStats& stats() const { return stats_; }
    std::vector<VeskSentPacket> lastSent() const;

private:
    int32_t sample(uint32_t channel, uint64_t frame) override;
    uint32_t midi(uint32_t port, uint8_t* bytes, uint32_t max) override;
    bool looped(uint32_t channel, uint64_t frame, int32_t& value);

    VeskTxPacketBuilder builder_;
    std::vector<uint8_t> buffer_;
    std::vector<VeskSignal> signals_;
    std::array<std::deque<uint8_t>, kMidiPortsPerStream> midi_;
    uint32_t midiPorts_;  // that blocks can address
    uint32_t midiPerQuadlet_ = 1;
    const VeskFrameRing* loop_ = nullptr;
    uint32_t loopDelay_ = 0;
    uint32_t rateHz_ = 0;  // of the packet being built, for the signals

    bool active_ = false;
    uint64_t startCycle_ = 0;
    VeskSentPacket last_;
    uint32_t lastMidiBytes_ = 0;
    VeskTxStats stats_;
    std::vector<VeskSentPacket> sent_;  // kSentKept slots once full
    size_t next_ = 0;
};

}  // namespace platform::sim
