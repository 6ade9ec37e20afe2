// The kernel side of the user-space FireWire device interface, in the test
// process on the manual clock: blocks in the bus's transactions, bus resets
// and devices that leave in the middle of a transaction, exclusive opens.
#include "Eventually.h"
#include "FireWireBus.h"
#include "FireWireDeviceAccess.h"
#include "FwBus.h"
#include "SimClock.h"
#include "SimHostProcess.h"

#include <IOKit/IOService.h>
#include <libkern/c++/OSNumber.h>
#include <platform/kernel/Kernel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <vector>

namespace {

namespace sim = platform::sim;
using platform::SimClock;
using platform::host::DeviceHolder;
using platform::host::FireWireDeviceAccess;
using platform::testing::eventually;

// Shared by the device's unit information, the search for its node and the holder's text expected
// below; they have to agree.
constexpr uint64_t kGuid = 0x0012340000000001ull;
constexpr UInt16 kHigh = 0xFFFF;
constexpr UInt32 kLow = 0xF0000000;
constexpr uint32_t kBytes = 64 * 1024;

// Memory at kHigh:kLow that writes down every request it is asked, and
// swallows the next ones when told to (the requester then waits).
class RamDevice : public sim::FwDevice {
public:
    // offset counts from kHigh:kLow, so the tests compare small numbers instead of full addresses.
    struct Request {
        bool write;
        uint32_t offset, length;
        bool operator==(const Request& o) const {
            return write == o.write && offset == o.offset && length == o.length;
        }
    };

    sim::UnitInfo unitInfo() const override { return {kGuid, 0x001234, 1, 2, 3, "", ""}; }
    sim::FwResponse read(uint16_t, sim::FwAddress at, uint8_t* data, uint32_t length) override {
        return serve(false, at, length, [&](uint8_t* m) { std::memcpy(data, m, length); });
    }
    sim::FwResponse write(uint16_t, sim::FwAddress at, const uint8_t* data, uint32_t length) override {
        return serve(true, at, length, [&](uint8_t* m) { std::memcpy(m, data, length); });
    }
    // Refused without a trace in m_Requests, so the recorded requests are reads and writes alone.
    sim::FwResponse compareSwap(uint16_t, sim::FwAddress, const uint8_t*, const uint8_t*, uint8_t*,
                                uint32_t) override {
        return sim::FwResponse::TypeError;
    }
    void busReset(uint32_t) override {}
    void attached(std::shared_ptr<sim::BusPort>) override {}
    void detached() override {}

    // Replaces the count rather than adding to it; each swallowed request takes one off.
    void swallow(unsigned n) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Swallow = n;
    }
    // A copy under the lock, as requests may arrive on another thread while the test compares.
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Requests;
    }
    std::vector<uint8_t> memory() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Memory;
    }
    void fill(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Memory = bytes;
    }

private:
    // Common path of read and write; copy moves the bytes in the right direction while the lock is
    // held. A request outside the memory is refused and not recorded, whereas a swallowed one is
    // recorded, so the tests can count every attempt that arrived in range.
    template <class Copy>
    sim::FwResponse serve(bool write, sim::FwAddress at, uint32_t length, Copy copy) {
        std::lock_guard<std::mutex> lock(m_Lock);
        const uint64_t offset = at.value() - sim::FwAddress{kHigh, kLow}.value();
        // The subtraction above is unsigned and wraps for an address below the base, so that case
        // is tested on the address itself. At the other end, 8 bytes at offset 65532 would reach
        // 65540, past the 65536 there are, and give AddressError.
        if (at.value() < sim::FwAddress{kHigh, kLow}.value() || offset + length > kBytes)
            return sim::FwResponse::AddressError;
        m_Requests.push_back({write, uint32_t(offset), length});
        if (m_Swallow > 0) {
            --m_Swallow;
            // Leaves the transaction pending on the bus. With the clock standing still, it ends
            // through a bus reset or the device's departure.
            return sim::FwResponse::NoResponse;
        }
        copy(m_Memory.data() + offset);
        return sim::FwResponse::Complete;
    }

    std::mutex m_Lock;
    std::vector<uint8_t> m_Memory = std::vector<uint8_t>(kBytes);
    std::vector<Request> m_Requests;
    unsigned m_Swallow = 0;
};

// i * 7 alone would repeat every 256 bytes, and a block put down in the wrong place could pass
// unnoticed. The i / 251 term shifts it: byte 0 is 0, byte 256 is 1 and byte 2048 is 8.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + i / 251);
    return bytes;
}

class FireWireDeviceAccessTest : public ::testing::Test {
protected:
    // The clock stands still: no transaction ever times out here.
    FireWireDeviceAccessTest() { SimClock::useManual(1000); }
    ~FireWireDeviceAccessTest() override { SimClock::useMonotonic(); }

    void SetUp() override {
        ASSERT_TRUE(platform::kernel::Kernel::boot());
        m_Kernel = std::make_unique<platform::kernel::FireWireBus>(m_Bus);
        m_Kernel->start();
        m_Bus->addDevice(m_Device);
        // The node appears some time after the device joins the bus, so the search is repeated.
        // The reference it finally yields stays in m_Service until TearDown.
        ASSERT_TRUE(eventually([&] { return (m_Service = findDevice(kGuid)) != nullptr; }));
    }
    void TearDown() override {
        if (m_Service) m_Service->release();
        m_Kernel->stop();
        // Gives the terminations begun by the stop up to ten seconds to finish before the kernel
        // under them is shut down.
        IOService::waitQuiet(10ull * SimClock::kNsPerSecond);
        platform::kernel::Kernel::shutdown();
    }

    // Returns the node with a reference the caller must release, or null when none matches yet.
    // The dictionary keeps its own reference to the number, so the local one can go at once.
    static IOService* findDevice(uint64_t guid) {
        OSDictionary* matching = IOService::serviceMatching("IOFireWireDevice");
        OSNumber* number = OSNumber::withNumber((unsigned long long)guid, 64);
        matching->setObject("GUID", number);
        number->release();
        IOService* service = IOService::copyMatchingService(matching);
        matching->release();
        return service;
    }

    // The returned object is the open itself: the device stays held until it is destroyed. It is
    // null when the open failed.
    std::unique_ptr<FireWireDeviceAccess> open(DeviceHolder holder = {1, 100, "first"}) {
        std::unique_ptr<FireWireDeviceAccess> access;
        EXPECT_EQ(FireWireDeviceAccess::open(m_Service, holder, &access), kIOReturnSuccess);
        return access;
    }

    // Runs a read of 8 bytes on a thread of its own once the device will
    // swallow it; the future gives its status once the bus has let it go.
    std::future<IOReturn> swallowedRead(FireWireDeviceAccess& access, bool failOnReset,
                                        uint32_t generation) {
        // Armed before the thread starts, otherwise the read could be answered before the device
        // knew to swallow it.
        m_Device->swallow(1);
        auto read = std::async(std::launch::async, [&access, failOnReset, generation, this] {
            return access.read(kHigh, kLow, m_Buffer, sizeof m_Buffer, failOnReset, generation);
        });
        // Returns with the read in flight, so that a reset or removal by the test hits it in the
        // middle. m_Buffer belongs to the reading thread until the future has been waited for.
        EXPECT_TRUE(eventually([&] { return m_Bus->pendingTransactions() == 1; }));
        return read;
    }

    // The generation as the kernel's node knows it, which can trail the bus's own for a moment
    // after a reset.
    UInt32 generation() {
        UInt32 generation;
        UInt16 node, local;
        static_cast<IOFireWireNub*>(m_Service)->getNodeIDGeneration(generation, node, local);
        return generation;
    }

    std::shared_ptr<sim::FwBus> m_Bus = std::make_shared<sim::FwBus>(sim::FwBusConfig{0xF1F1, 1, "t"});
    std::unique_ptr<platform::kernel::FireWireBus> m_Kernel;
    std::shared_ptr<RamDevice> m_Device = std::make_shared<RamDevice>();
    IOService* m_Service = nullptr;
    uint8_t m_Buffer[8] = {};
};

TEST_F(FireWireDeviceAccessTest, BlocksGoOutInTransactionsTheBusCarriesWholeAndInOrder) {
    auto access = open();
    const std::vector<uint8_t> block = pattern(16 * 1024);
    ASSERT_EQ(access->write(kHigh, kLow + 0x100, block.data(), uint32_t(block.size()), false, 0),
              kIOReturnSuccess);
    std::vector<RamDevice::Request> expected;
    // 16384 bytes in steps of 2048 make eight writes, at offsets 0x100, 0x900 and so on up to
    // 0x3900.
    for (uint32_t at = 0; at < block.size(); at += 2048) expected.push_back({true, 0x100 + at, 2048});
    EXPECT_EQ(m_Device->requests(), expected);
    const std::vector<uint8_t> memory = m_Device->memory();
    EXPECT_TRUE(std::equal(block.begin(), block.end(), memory.begin() + 0x100));

    std::vector<uint8_t> read(4000);
    // Starts 6 bytes into the block written at 0x100, so the result is compared from block byte 6.
    // The 4000 bytes split into 2048 and a rest of 1952, two requests more than the eight writes.
    ASSERT_EQ(access->read(kHigh, kLow + 0x106, read.data(), 4000, false, 0), kIOReturnSuccess);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), block.begin() + 6));
    const auto requests = m_Device->requests();
    ASSERT_EQ(requests.size(), expected.size() + 2);
    EXPECT_EQ(requests[expected.size()], (RamDevice::Request{false, 0x106, 2048}));
    EXPECT_EQ(requests[expected.size() + 1], (RamDevice::Request{false, 0x106 + 2048, 1952}));
}

TEST_F(FireWireDeviceAccessTest, NothingGoesOutForAnEmptyBlockOrOnePastTheAddressSpace) {
    auto access = open();
    uint8_t data[8] = {};
    EXPECT_EQ(access->read(kHigh, kLow, data, 0, false, 0), kIOReturnSuccess);
    // 0xFFFFFFFC + 8 runs 4 bytes past the low 32 bits, and with the high part at 0xFFFF there is
    // nothing to carry into. The empty block above, by contrast, counts as success.
    EXPECT_EQ(access->write(0xFFFF, 0xFFFFFFFC, data, 8, false, 0), kIOReturnBadArgument);
    EXPECT_TRUE(m_Device->requests().empty());
}

TEST_F(FireWireDeviceAccessTest, AReadSurvivesABusResetUnlessItFailsOnReset) {
    auto access = open();
    std::vector<uint8_t> contents = pattern(kBytes);
    m_Device->fill(contents);

    // Without failOnReset the generation does not matter, so 0 will do. The first attempt is
    // swallowed and the second, after the reset, is served, which makes the two requests counted
    // below.
    auto survivor = swallowedRead(*access, false, 0);
    m_Bus->reset();
    EXPECT_EQ(survivor.get(), kIOReturnSuccess);
    EXPECT_EQ(std::memcmp(m_Buffer, contents.data(), sizeof m_Buffer), 0);
    EXPECT_EQ(m_Device->requests().size(), 2u);  // sent again after the reset

    // The next read names its generation, and a stale one would fail before going out, leaving
    // swallowedRead to wait for a pending transaction in vain.
    ASSERT_TRUE(eventually([&] { return generation() == m_Bus->generation(); }));
    auto failing = swallowedRead(*access, true, generation());
    m_Bus->reset();
    EXPECT_EQ(failing.get(), IOReturn(kIOFireWireBusReset));

    // A generation that is not the bus's fails before anything goes out.
    const size_t sent = m_Device->requests().size();
    EXPECT_EQ(access->read(kHigh, kLow, m_Buffer, 4, true, 0), IOReturn(kIOFireWireBusReset));
    EXPECT_EQ(m_Device->requests().size(), sent);
}

TEST_F(FireWireDeviceAccessTest, ADeviceThatLeavesFailsItsTransactionsAtOnce) {
    auto access = open();
    auto stranded = swallowedRead(*access, false, 0);
    m_Bus->removeDevice(kGuid);
    EXPECT_EQ(stranded.get(), kIOReturnNoDevice);  // the clock never moved: no time-out
    // Later calls on the same open fail too: the holder keeps its object, but there is no device
    // behind it any more.
    EXPECT_EQ(access->read(kHigh, kLow, m_Buffer, 4, false, 0), kIOReturnNoDevice);
    EXPECT_EQ(access->write(kHigh, kLow, m_Buffer, 4, false, 0), kIOReturnNoDevice);
}

TEST_F(FireWireDeviceAccessTest, OneOpenAtATimeHoldsADeviceAndIsShownAsItsHolder) {
    auto first = open({7, 1234, "first"});
    std::unique_ptr<FireWireDeviceAccess> second;
    EXPECT_EQ(FireWireDeviceAccess::open(m_Service, {8, 99, "second"}, &second),
              kIOReturnExclusiveAccess);
    EXPECT_FALSE(second);
    EXPECT_EQ(FireWireDeviceAccess::holdersText(),
              "0x0012340000000001 held by first (pid 1234, connection 7)");

    // Destroying the open lets the device go, which clears the holder's text and makes room for
    // the second program.
    first.reset();
    EXPECT_EQ(FireWireDeviceAccess::holdersText(), "");
    EXPECT_EQ(FireWireDeviceAccess::open(m_Service, {8, 99, "second"}, &second), kIOReturnSuccess);

    // Only a device node opens; its unit is no device.
    IOService* unit = m_Service->getClient();
    ASSERT_NE(unit, nullptr);
    std::unique_ptr<FireWireDeviceAccess> other;
    // The device is still held by second at this point, yet the answer is unsupported and not
    // exclusive access: the node is turned down for its kind.
    EXPECT_EQ(FireWireDeviceAccess::open(unit, {9, 1, "unit"}, &other), kIOReturnUnsupported);
}

}  // namespace
