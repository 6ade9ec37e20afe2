// Helpers shared by the simulator's tests: a host-side notification sink and
// register access in host order, as the driver would do it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <mutex>
#include <thread>
#include <vector>

#include "FwBus.h"
#include "SimClock.h"
#include "VeskDevice.h"
#include "VeskRegisters.h"

namespace platform::sim {
// Gives tests a simulated bus and plays the host's side of it. A test attaches a device, which
// also points a register accessor at that device's GUID, and then works in host-order quadlets
// that are converted to big-endian bytes for the bus. A sink allocates a pseudo address space on
// the same bus and records what is written into it; swapping its owner value into the device's
// owner register directs notifications there. The clock is set to manual, so a test moves time
// forward itself.
inline void PrintTo(FwStatus status, std::ostream* os) { *os << toString(status); }
}  // namespace platform::sim

namespace platform::sim::test {

// Nanoseconds in a millisecond, since the clock and the config delays ending in Ns count in
// nanoseconds.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kHostGuid = 0x0000AA0000000001ull;

inline FwAddress reg(uint32_t offset) {
    return FwAddress{vesk::kRegisterAddressHigh, vesk::kRegisterAddressLow + offset};
}

// A pseudo address space that records every write into it.
class Sink {
public:
    struct Write {
        uint16_t source;
        FwAddress address;
        std::vector<uint8_t> bytes;
        bool onHandlerThread;
        std::thread::id thread;
    };

    explicit Sink(FwBus& bus, uint32_t length = 4, FwResponse answer = FwResponse::Complete)
        : bus_(bus), answer_(answer) {
        // The handler holds a raw this, so the sink has to stay in place, and the bus has to
        // outlive it, until the destructor releases the space.
        auto space = bus.allocateAddressSpace(
            length, nullptr, [this](uint16_t source, FwAddress address, const uint8_t* data, uint32_t n) {
                // The handler may run on a thread other than the test's, so the list is guarded
                // and each record notes where it ran.
                std::lock_guard<std::mutex> lock(mutex_);
                writes_.push_back({source, address, {data, data + n}, bus_.onHandlerThread(),
                                   std::this_thread::get_id()});
                return answer_;
            });
        EXPECT_TRUE(space);
        space_ = *space;
    }
    ~Sink() { bus_.releaseAddressSpace(space_.id); }

    const PseudoAddressSpace& space() const { return space_; }
    // Built from the local node id at the time of the call, so a saved value goes stale if that id
    // changes.
    uint64_t ownerValue() const {
        return vesk::ownerValue(bus_.localNodeId(), space_.address.high, space_.address.low);
    }
    std::vector<Write> writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    // The quadlets written, in host order.
    std::vector<uint32_t> quadlets() const {
        std::vector<uint32_t> result;
        // Decodes the first four bytes of each write, so it suits sinks that receive whole
        // quadlets: AB CD 00 03 becomes 0xABCD0003.
        for (const Write& w : writes()) result.push_back(loadBE32(w.bytes.data()));
        return result;
    }

private:
    FwBus& bus_;
    FwResponse answer_;
    PseudoAddressSpace space_;
    mutable std::mutex mutex_;
    std::vector<Write> writes_;
};

// Register access through the bus, converting as the driver does.
class Registers {
public:
    Registers(FwBus& bus, uint64_t guid) : bus_(bus), guid_(guid) {}

    // Looks the node up by GUID on every request, so node ids may change between calls. A device
    // that has left the bus yields node 0xFFFF.
    FwTarget target() const {
        auto node = bus_.findNode(guid_);
        return FwTarget{node ? node->nodeId : uint16_t(0xFFFF), kCurrentGeneration};
    }
    FwStatus read(uint32_t offset, std::vector<uint32_t>& quadlets, FwOptions options = {}) {
        std::vector<uint8_t> bytes(quadlets.size() * 4);
        FwStatus s = bus_.read(target(), reg(offset), bytes.data(), uint32_t(bytes.size()), options);
        // On failure the caller's quadlets keep their old contents.
        for (size_t i = 0; s == FwStatus::Complete && i < quadlets.size(); ++i) {
            quadlets[i] = loadBE32(&bytes[4 * i]);
        }
        return s;
    }
    uint32_t quadlet(uint32_t offset) {
        std::vector<uint32_t> q(1);
        EXPECT_EQ(read(offset, q), FwStatus::Complete) << "offset " << offset;
        return q[0];
    }
    FwStatus write(uint32_t offset, const std::vector<uint32_t>& quadlets) {
        std::vector<uint8_t> bytes(quadlets.size() * 4);
        for (size_t i = 0; i < quadlets.size(); ++i) storeBE32(&bytes[4 * i], quadlets[i]);
        return bus_.write(target(), reg(offset), bytes.data(), uint32_t(bytes.size()));
    }
    // Compare-swap on GLOBAL_OWNER; returns the old value.
    uint64_t swapOwner(uint32_t globalBase, uint64_t compare, uint64_t swap,
                       FwStatus* status = nullptr) {
        uint8_t c[8], s[8], old[8] = {};
        storeBE64(c, compare);
        storeBE64(s, swap);
        // The swap took place exactly when the returned old value equals compare.
        FwStatus st = bus_.compareSwap(target(), reg(globalBase + vesk::GLOBAL_OWNER), c, s, old, 8);
        if (status) *status = st;
        // Passing status means the caller judges the result itself; without it a failed
        // transaction fails the test.
        EXPECT_TRUE(status || st == FwStatus::Complete) << toString(st);
        return loadBE64(old);
    }
    // The section table counts in quadlets, so an entry of 10 means byte offset 40.
    uint32_t globalBase() { return 4 * quadlet(vesk::SECTION_GLOBAL_OFFSET); }

private:
    FwBus& bus_;
    uint64_t guid_;
};

// A bus on the manual clock with one interface attached at a time.
class DeviceOnBusTest : public ::testing::Test {
protected:
    // Runs after the bus member is constructed but before a test body attaches a device.
    void SetUp() override { SimClock::useManual(1000 * kMs); }

    // Replaces regs, so register access goes to the device attached last; earlier ones stay on the
    // bus until removed.
    std::shared_ptr<VeskDevice> attach(VeskDeviceConfig config = defaultVeskConfig()) {
        auto device = VeskDevice::create(std::move(config));
        bus.addDevice(device);
        regs = std::make_unique<Registers>(bus, device->guid());
        return device;
    }

    // Declared before regs, which refers to it and so must be destroyed first.
    FwBus bus{FwBusConfig{kHostGuid}};
    std::unique_ptr<Registers> regs;
};

// Spins until the bus has n transactions waiting (no clock involved).
inline void waitForPending(const FwBus& bus, size_t n) {
    while (bus.pendingTransactions() != n) std::this_thread::yield();
}

}  // namespace platform::sim::test
