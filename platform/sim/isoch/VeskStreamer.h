// The isochronous side of a simulated Vesk interface: a streaming peer of
// the host. It follows the device through its public registers: while
// GLOBAL_ENABLE is 1 and the device is on the bus, each transmitter entry
// sends one packet per cycle on the channel the host wrote into
// TX_ISOCH_CHANNEL, and each receiver entry checks and keeps the packets on
// its RX_ISOCH_CHANNEL. A channel above 63 (the host's -1) means the entry
// is idle.
//
// All entries run on the device's one sample clock: the rate of the clock
// word's rate index, offset by the configured ppm. A transmitter sends
// data while the device's clock is locked, once its start delay has passed
// (VeskStreamConfig); VeskTxPacketBuilder says what its packets hold and
// VeskReceiver what a receiver checks.
//
// Everything here may be called from any thread; changes take effect from
// the next cycle on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FwBus.h"
#include "IsochBus.h"
#include "VeskDevice.h"
#include "VeskReceiver.h"
#include "VeskTransmitter.h"

namespace platform::sim {

class VeskStreamer : public IsochNode {
public:
    using Received = VeskReceiver::Received;
    // Packets each receiver entry keeps, newest last.
    static constexpr size_t kKept = VeskReceiver::kKept;

    // Joins isoch; bus is where the node IDs come from. The stream settings
    // start as the device's config says.
    VeskStreamer(std::shared_ptr<IsochBus> isoch, std::shared_ptr<FwBus> bus,
                 std::shared_ptr<VeskDevice> device);
    ~VeskStreamer() override;

    VeskStreamer(const VeskStreamer&) = delete;
    VeskStreamer& operator=(const VeskStreamer&) = delete;

    // Entries are by index; an index past the entries throws
    // std::out_of_range, a setting out of range std::invalid_argument.

    uint64_t packetsSent(size_t transmitter) const;
    uint64_t packetsReceived(size_t receiver) const;
    std::vector<Received> lastReceived(size_t receiver) const;

    // The sample clock.
    void setClockOffset(double ppm);
    void setSytJitter(uint32_t ns);
    // A copy, to predict frames and their instants.
    VeskSampleClock sampleClock() const;

    // Transmitters.
    void setSignal(size_t transmitter, uint32_t channel, const VeskSignal& signal);
    void queueMidi(size_t transmitter, uint32_t port, const std::vector<uint8_t>& bytes);
    void setMidiBytesPerQuadlet(size_t transmitter, uint32_t count);
    // Replaces the transmitter's loopback, if it has one.
    void setLoopback(const VeskLoopback& loopback);
    void clearLoopback(size_t transmitter);
    void injectFault(size_t transmitter, VeskTxFault fault, uint32_t count = 1);
    VeskTxStats transmitStats(size_t transmitter) const;
    std::vector<VeskSentPacket> lastSent(size_t transmitter) const;  // oldest first

    // Receivers.
    VeskRxStats receiveStats(size_t receiver) const;
    VeskReceivedAudio receivedAudio(size_t receiver) const;
    std::vector<uint8_t> receivedMidi(size_t receiver, uint32_t port) const;
    void clearReceived(size_t receiver);

private:
    void transmit(IsochCycle& cycle) override;
    void receive(IsochCycle& cycle) override;

    bool streaming();
    void stopAll();
    void transmitEntry(size_t i, IsochCycle& cycle, bool locked);
    void applyLoopbacks();
    void applyJitter();

    const std::shared_ptr<IsochBus> isoch_;
    const std::shared_ptr<FwBus> bus_;
    const std::shared_ptr<VeskDevice> device_;

    mutable std::mutex mutex_;
    VeskStreamConfig stream_;
    VeskSampleClock clock_;
    std::vector<VeskTransmitter> transmitters_;
    std::vector<VeskReceiver> receivers_;  // fixed: transmitters point into them
    uint32_t generation_ = kCurrentGeneration;  // of the IDs below
    std::optional<uint16_t> nodeId_;
    uint8_t hostSid_ = 0x3F;
    bool enabled_ = false;    // this cycle
    uint32_t rateIndex_ = 0;  // this cycle
};

}  // namespace platform::sim
