// What takes part in a bus's isochronous cycles: a DMA program of the host
// or a streaming device. Each cycle has two phases on the isochronous
// thread, under the bus's lock: every node transmits, then every node
// receives what the cycle carries. Callbacks a node queues run after both
// phases, without the lock, so they may call back into the bus.
#pragma once

#include <array>
#include <cstdint>

#include "IsochTypes.h"

namespace platform::sim {

class IsochBus;

class IsochCycle {
public:
    uint64_t number() const { return number_; }
    // The cycle timer at the cycle's start (offset 0).
    uint32_t cycleTimer() const { return cycleTimer_; }

    // Sends one packet. False, and nothing sent, when the channel already
    // carries a packet this cycle (counted as a collision) or for a channel
    // or length out of range. The payload must stay valid for the cycle.
    bool send(uint32_t channel, uint32_t tag, uint32_t sy, const uint8_t* payload,
              uint32_t length);
    // The packet on channel this cycle, or null.
    const IsochPacket* packetOn(uint32_t channel) const;

    // Queues a callback of the node being run.
    void post(IsochCallback callback);

private:
    friend class IsochBus;
    IsochCycle(IsochBus& bus, uint64_t number);

    IsochBus& bus_;
    uint64_t number_;
    uint32_t cycleTimer_;
    uint64_t carried_ = 0;  // bit n: channel n has a packet
    std::array<IsochPacket, kIsochChannels> packets_{};
};

class IsochNode {
public:
    virtual ~IsochNode() = default;

    virtual void transmit(IsochCycle& cycle) {}
    virtual void receive(IsochCycle& cycle) {}

    // The channel that callback fault rules match this node by; -1: none.
    virtual int faultChannel() const { return -1; }
};

}  // namespace platform::sim
