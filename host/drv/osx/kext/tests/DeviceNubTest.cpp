// Device arrival: matching by GUID, names from the personality, bus identity
// and the register transactions of a device nub.
#include "DriverTestSupport.h"

#include "VeskDeviceConfig.h"
#include "VeskRegisters.h"

#include <libkern/c++/OSNumber.h>

namespace {

using platform::KernelLog;
namespace sim = platform::sim;

// Probes bare nubs against hand-made providers, without booting a machine. The rows pin the mask:
// bits 32 to 39 of the GUID must be 4 and bits 22 to 31 must be 0, while the vendor bits above and
// the 22 serial bits below are free. So 0x003FFFFF in the low word passes, and 0x00400001, one bit
// higher, does not.
TEST(DeviceNubProbe, AcceptsTheFamilyByGuid) {
    struct Row {
        uint64_t guid;
        bool accepted;
    };
    const Row rows[] = {
        {0x0A11CE0400000001ull, true},   // the default vendor
        {0xFFFFFF04003FFFFFull, true},   // any vendor and serial
        {0x0000000400000000ull, true},
        {0x0A11CE0400400001ull, false},  // product bits 0x001
        {0x0A11CE0500000001ull, false},  // another family
        {0x0A11CE0480000000ull, false},  // top product bit
    };
    for (const auto& row : rows) {
        // Cleared per row, so the line looked for below must come from this row's probe.
        KernelLog::clear();
        IOService* provider = new IOService;
        ASSERT_TRUE(provider->init());
        provider->setProperty("GUID", (unsigned long long)row.guid, 64);
        MUVVESKAudio* nub = new MUVVESKAudio;
        ASSERT_TRUE(nub->init(nullptr));
        SInt32 score = 0;
        EXPECT_EQ(nub->probe(provider, &score) != nullptr, row.accepted) << std::hex << row.guid;
        char line[128];
        std::snprintf(line, sizeof line,
                      row.accepted ? "MUVVESKAudio: Orvel and Tamsk Ltd. MUV X 16 guid:%llx connected."
                                   : "MUVVESKAudio: unsupported device guid:%llx connected.",
                      (unsigned long long)row.guid);
        EXPECT_TRUE(KernelLog::contains(line)) << line;
        // A probe, accepted or refused, leaves the slot index at 5. A started nub reports its real
        // slot, as StartsWithNamesAndBusIdentity sees with 0.
        EXPECT_EQ(nub->slotIndex(), 5u);
        nub->release();
        provider->release();
    }
}

// Covers two ways to lack a usable GUID: no property at all, then one stored as a string. Both
// must end in the same log line, hence the count of 2.
TEST(DeviceNubProbe, RefusesAUnitWithoutANumericGuid) {
    IOService* provider = new IOService;
    ASSERT_TRUE(provider->init());
    MUVVESKAudio* nub = new MUVVESKAudio;
    ASSERT_TRUE(nub->init(nullptr));
    SInt32 score = 0;
    KernelLog::clear();
    EXPECT_EQ(nub->probe(provider, &score), nullptr);
    provider->setProperty("GUID", "0x0A11CE0400000001");
    EXPECT_EQ(nub->probe(provider, &score), nullptr);
    auto lines = KernelLog::lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "MUVVESKAudio: matching failed - no GUID property."),
              2);
    nub->release();
    provider->release();
}

class DeviceNubTest : public DriverTest {};

TEST_F(DeviceNubTest, StartsWithNamesAndBusIdentity) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    MUVVESKAudio* nub = nubIn(0);
    ASSERT_NE(nub, nullptr);
    EXPECT_STREQ(nub->deviceName(), "MUV X 16");
    EXPECT_STREQ(nub->shortName(), "MUV X");
    EXPECT_STREQ(nub->manufacturerName(), "Orvel and Tamsk Ltd.");
    EXPECT_EQ(nub->busId(), machine->bus(0).localGuid());
    EXPECT_EQ(nub->slotIndex(), 0u);
    EXPECT_EQ(guidIn(0), device->guid());
}

// Waits for the device count and then finds the slot by GUID, because nothing here fixes which
// bus's device arrives first.
TEST_F(DeviceNubTest, DevicesOnTwoBusesCarryTheirBusIds) {
    size_t second = machine->addBus();
    machine->addDefaultInterface(0);
    auto other = machine->addDefaultInterface(second);
    ASSERT_TRUE(eventually([] { return inLoop([] { return gpMUVVESK->deviceCount(); }) == 2; }));
    MUVVESKAudio* nub = nubIn(slotOf(other->guid()));
    EXPECT_EQ(nub->busId(), machine->bus(second).localGuid());
    EXPECT_NE(nub->busId(), machine->bus(0).localGuid());
}

TEST_F(DeviceNubTest, WriteLeavesTheCallersBufferInHostOrder) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    MUVVESKAudio* nub = nubIn(0);
    // 40 bytes are ten quadlets. The first one gives the global section's offset in quadlets, so
    // the write below multiplies it by 4 to get a byte address.
    UInt32 sections[10] = {};
    ASSERT_TRUE(inLoop([&] {
        return nub->AsyncRead(40, sections, vesk::kRegisterAddressHigh, vesk::kRegisterAddressLow);
    }));
    UInt32 word = vesk::clockWord(4, 12);
    ASSERT_TRUE(inLoop([&] {
        return nub->AsyncWrite(4, &word, vesk::kRegisterAddressHigh,
                               vesk::kRegisterAddressLow + 4 * sections[0] +
                                   vesk::GLOBAL_CLOCK_SOURCE_AND_RATE);
    }));
    // The register and the caller's word must hold the same value afterwards. A driver that
    // swapped bytes in the caller's buffer would hand the word back reversed on a little-endian
    // host.
    EXPECT_EQ(word, vesk::clockWord(4, 12));
    EXPECT_EQ(device->clockWord(), vesk::clockWord(4, 12));
}

class ShortNameOnlyTest : public DriverTest {
    // SetUp passes these options to boot, so the property list is in place before the driver
    // loads.
    platform::host::MachineOptions machineOptions() const override {
        platform::host::MachineOptions options;
        options.driverPlist = MUVX_TEST_DATA "/ShortNameOnly.plist";
        return options;
    }
};

// Each name falls back separately: the short name comes from the personality, while the device and
// manufacturer names differ from those the default property list yields in DeviceNubTest.
TEST_F(ShortNameOnlyTest, PersonalityNamesReplaceOnlyWhatTheyGive) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    MUVVESKAudio* nub = nubIn(0);
    EXPECT_STREQ(nub->deviceName(), "Vesk II PLQ");
    EXPECT_STREQ(nub->manufacturerName(), "QV Technologies");
    EXPECT_STREQ(nub->shortName(), "Short Only");
}

TEST_F(DeviceNubTest, ReadsFailQuietlyOnceTerminating) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    MUVVESKAudio* nub = nubIn(0);
    UInt32 quadlets[10] = {};
    ASSERT_TRUE(inLoop([&] {
        // This read has to succeed first, or the refusal further down would prove nothing.
        return nub->AsyncRead(40, quadlets, vesk::kRegisterAddressHigh, vesk::kRegisterAddressLow);
    }));
    EXPECT_NE(quadlets[1], 0u);  // the global section's size, in host order

    // Called directly on the nub while the simulated device stays on the bus, so the next read
    // fails because of the nub's own state and not for want of a responder.
    nub->willTerminate(nub->getProvider(), 0);
    // Cleared after the call, so that whatever termination logs does not count against the empty
    // log expected below.
    KernelLog::clear();
    EXPECT_FALSE(inLoop([&] {
        return nub->AsyncRead(40, quadlets, vesk::kRegisterAddressHigh, vesk::kRegisterAddressLow);
    }));
    EXPECT_TRUE(KernelLog::lines().empty());
}

TEST_F(DeviceNubTest, FailedTransactionsAreLoggedWithTheirStatus) {
    auto config = sim::defaultVeskConfig(1);
    // The fault is part of the configuration, so it is in place before the device appears and hits
    // the driver's first reads.
    config.faults.failures.push_back({sim::FaultOp::Read, 0, 4, sim::FwResponse::DataError, 0});
    machine->addInterface(config);
    ASSERT_TRUE(eventually([] { return KernelLog::contains("MUVVESK: could not read offset information"); }));
    // The text stops before the status value, so the test does not depend on how the error is
    // encoded.
    EXPECT_TRUE(KernelLog::contains("MUVVESKAudio: AsyncRead - could not execute read command, error = "));
    EXPECT_EQ(stateOf(0), ytar::vesk::DEVICE_STATE_FAILED);
}

}  // namespace
