// Helpers of the isochronous tests: a manual clock that moves whole cycles,
// nodes that record what a cycle carries, and the register writes with which
// a host sets a Vesk interface streaming.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "FwBus.h"
#include "IsochBus.h"
#include "SimClock.h"
#include "VeskRegisters.h"

namespace platform::sim::test {

// 3 s and half a cycle: the cycle timer's seconds field is in play, and
// each advance of one cycle crosses exactly one cycle start.
constexpr uint64_t kStartNs = 3 * SimClock::kNsPerSecond + kCycleNs / 2;
constexpr uint64_t kStartCycle = kStartNs / kCycleNs;

class ManualClockTest : public ::testing::Test {
protected:
    // In the constructor and destructor, not SetUp and TearDown: the clock
    // stands before the fixture's executor and buses exist, and runs again
    // only once they are gone.
    ManualClockTest() { SimClock::useManual(kStartNs); }
    ~ManualClockTest() override { SimClock::useMonotonic(); }

    // Moves the clock n cycles on and waits until the executor has run them.
    static void runCycles(IsochExecutor& executor, uint64_t n) {
        SimClock::advance(n * kCycleNs);
        executor.settle();
    }
};

// A node's membership of a bus for one scope.
class Joined {
public:
    Joined(IsochBus& bus, IsochNode* node, bool active = true) : bus_(bus), node_(node) {
        bus_.add(node_, active);
    }
    ~Joined() { bus_.remove(node_); }
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;

private:
    IsochBus& bus_;
    IsochNode* node_;
};

// Records every packet each cycle carries on the channels it watches.
class PacketRecorder : public IsochNode {
public:
    struct Heard {
        uint64_t cycle;
        uint32_t header;
        std::vector<uint8_t> payload;
    };

    explicit PacketRecorder(uint64_t channels = kAllIsochChannels) : channels_(channels) {}

    void receive(IsochCycle& cycle) override {
        for (uint32_t ch = 0; ch < kIsochChannels; ++ch) {
            const IsochPacket* p = cycle.packetOn(ch);
            if (p && (channels_ >> ch & 1)) {
                heard_[ch].push_back({cycle.number(), p->header, {p->payload, p->payload + p->length()}});
            }
        }
    }
    // Only read between cycles (after settle).
    const std::vector<Heard>& on(uint32_t channel) { return heard_[channel]; }
    size_t total() const {
        size_t n = 0;
        for (const auto& [ch, list] : heard_) n += list.size();
        return n;
    }
    void clear() { heard_.clear(); }

private:
    uint64_t channels_;
    std::map<uint32_t, std::vector<Heard>> heard_;
};

// Sends `payload` on a channel every cycle.
class FixedTalker : public IsochNode {
public:
    FixedTalker(uint32_t channel, std::vector<uint8_t> payload)
        : channel_(channel), payload_(std::move(payload)) {}
    void transmit(IsochCycle& cycle) override {
        cycle.send(channel_, 1, 0, payload_.data(), uint32_t(payload_.size()));
    }

private:
    uint32_t channel_;
    std::vector<uint8_t> payload_;
};

// The host's side of a Vesk interface's streaming registers.
class VeskHost {
public:
    VeskHost(FwBus& bus, uint64_t guid) : bus_(bus), guid_(guid) {}

    void enable(bool on) { write(section(vesk::SECTION_GLOBAL_OFFSET) + vesk::GLOBAL_ENABLE, on); }
    void setTxChannel(uint32_t entry, uint32_t channel) {
        write(entryBase(vesk::SECTION_TX_OFFSET, vesk::TX_ENTRY_SIZE, entry) + vesk::TX_ISOCH_CHANNEL,
              channel);
    }
    void setRxChannel(uint32_t entry, uint32_t channel) {
        write(entryBase(vesk::SECTION_RX_OFFSET, vesk::RX_ENTRY_SIZE, entry) + vesk::RX_ISOCH_CHANNEL,
              channel);
    }
    uint16_t nodeId() const { return bus_.findNode(guid_)->nodeId; }

private:
    FwAddress reg(uint32_t offset) const {
        return FwAddress{vesk::kRegisterAddressHigh, vesk::kRegisterAddressLow + offset};
    }
    uint32_t read(uint32_t offset) const {
        uint8_t bytes[4];
        EXPECT_EQ(bus_.read(FwTarget{nodeId()}, reg(offset), bytes, 4), FwStatus::Complete);
        return loadBE32(bytes);
    }
    void write(uint32_t offset, uint32_t value) {
        uint8_t bytes[4];
        storeBE32(bytes, value);
        ASSERT_EQ(bus_.write(FwTarget{nodeId()}, reg(offset), bytes, 4), FwStatus::Complete)
            << "offset " << offset;
    }
    uint32_t section(uint32_t which) const { return 4 * read(which); }
    uint32_t entryBase(uint32_t which, uint32_t sizeField, uint32_t entry) const {
        uint32_t base = section(which);
        return base + vesk::entryOffset(entry, read(base + sizeField));
    }

    FwBus& bus_;
    uint64_t guid_;
};

}  // namespace platform::sim::test
