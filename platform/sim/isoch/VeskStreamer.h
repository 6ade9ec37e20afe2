// The isochronous side of a simulated Vesk interface. It follows the
// device through its public registers: while GLOBAL_ENABLE is 1 and the
// device is on the bus, each transmitter entry sends one packet per cycle on
// the channel the host wrote into TX_ISOCH_CHANNEL, and each receiver entry
// listens on its RX_ISOCH_CHANNEL and keeps what it heard. A channel above
// 63 (the host's -1) means the entry is idle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "FwBus.h"
#include "IsochBus.h"
#include "VeskDevice.h"
#include "VeskTxPacketBuilder.h"

namespace platform::sim {

class VeskStreamer : public IsochNode {
public:
    struct Received {
        uint64_t cycle = 0;
        uint32_t header = 0;  // the isochronous header quadlet
        std::vector<uint8_t> payload;
    };
    // Packets each receiver entry keeps, newest last.
    static constexpr size_t kKept = 16;

    // Joins isoch; bus is where the device's node ID comes from.
    VeskStreamer(std::shared_ptr<IsochBus> isoch, std::shared_ptr<FwBus> bus,
                 std::shared_ptr<VeskDevice> device);
    ~VeskStreamer() override;

    VeskStreamer(const VeskStreamer&) = delete;
    VeskStreamer& operator=(const VeskStreamer&) = delete;

    // By entry index; an index past the entries throws std::out_of_range.
    uint64_t packetsSent(size_t transmitter) const;
    uint64_t packetsReceived(size_t receiver) const;
    std::vector<Received> lastReceived(size_t receiver) const;

private:
    struct Transmitter {
        VeskTxPacketBuilder builder;
        std::vector<uint8_t> buffer;
        uint64_t sent = 0;
    };
    struct Receiver {
        uint64_t count = 0;
        std::vector<Received> ring;  // kKept slots once full
        size_t next = 0;
    };

    void transmit(IsochCycle& cycle) override;
    void receive(IsochCycle& cycle) override;

    bool streaming();
    VeskTxFormat formatOf(const VeskEntry& entry) const;
    void keep(Receiver& receiver, uint64_t cycle, const IsochPacket& packet);

    const std::shared_ptr<IsochBus> isoch_;
    const std::shared_ptr<FwBus> bus_;
    const std::shared_ptr<VeskDevice> device_;

    mutable std::mutex mutex_;
    std::vector<Transmitter> transmitters_;
    std::vector<Receiver> receivers_;
    uint32_t generation_ = kCurrentGeneration;  // of nodeId_
    std::optional<uint16_t> nodeId_;
    bool enabled_ = false;  // this cycle
};

}  // namespace platform::sim
