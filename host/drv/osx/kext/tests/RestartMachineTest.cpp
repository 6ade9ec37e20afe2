// The restart machine: requests taken up on the following ticks, the choice
// of master, rate and clock source, the clock writes and their waits, and the
// events a control client sees.
#include "DriverTestSupport.h"

#include "VeskDeviceConfig.h"
#include "VeskRegisterImage.h"
#include "VeskRegisters.h"

#include <cstring>

namespace {

using platform::KernelLog;
using namespace ytar::vesk;
namespace sim = platform::sim;

// Caps mask with one bit per rate index: bits 1 and 4 give 0x12. Bit 2, the 48 kHz default, is
// left out, so a master with these caps forces the rate fallback.
constexpr uint32_t kRates4410096000 = (1u << 1) | (1u << 4);

// The bus events of a restart, without the notification events (5) that the
// devices' clock notifications bring along.
std::vector<int> busEvents(const std::vector<int>& events) {
    // Order and duplicates are kept, since the tests compare whole sequences and one of them
    // expects the same event twice in a row.
    std::vector<int> out;
    for (int e : events)
        if (e != BUS_NOTIFICATION_NOTIFICATIONS_WAITING) out.push_back(e);
    return out;
}

// Shared steps for the restart tests. Driver state is reached through inLoop, which hands back the
// lambda's result. Restarts run later than the call that asks for them, so tests poll with
// eventually or waitReady before they check.
class RestartMachineTest : public DriverTest {
protected:
    // The moment of this call decides what a test sees: before a device is added, the list
    // includes its arrival; after waitReady, it starts with what the test does next.
    RecordingClient* watch() {
        attachClient();
        return client;
    }
    ioctl::BUS_CONFIG config() {
        ioctl::BUS_CONFIG c;
        inLoop([&] {
            gpMUVVESK->GetConfigInfo(&c);
            return 0;
        });
        return c;
    }
    // Hands over the whole record, so callers start from config() and change single fields; the
    // other settings then go back as they were.
    void setConfig(const ioctl::BUS_CONFIG& c) {
        inLoop([&] {
            gpMUVVESK->SetConfigInfo(&c);
            return 0;
        });
    }
};

TEST_F(RestartMachineTest, FirstDeviceGivesDevicesAddedConfigurationChangedReady) {
    watch();
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    // Polling for three events and then comparing the full list also catches an extra event that
    // has already arrived.
    ASSERT_TRUE(eventually([&] { return busEvents(client->events()).size() >= 3; }));
    EXPECT_EQ(busEvents(client->events()), (std::vector<int>{BUS_NOTIFICATION_DEVICES_ADDED,
                                                   BUS_NOTIFICATION_CONFIG_CHANGED,
                                                   BUS_NOTIFICATION_READY}));
    EXPECT_TRUE(KernelLog::contains(
        "MUVVESK: RestartStreaming - Master device was not found, assigning a default master"));
}

TEST_F(RestartMachineTest, RequestsMergeIntoOneRestartThatEndsReady) {
    machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    watch();
    // Drops the lines of the first restart, so that the count below covers only the two requests.
    KernelLog::clear();
    // Both requests are made in one inLoop call, leaving no room for a restart between them. Each
    // still gives its own configuration event, but a single restart follows and uses the last
    // mode, 1.
    inLoop([] {
        gpMUVVESK->SetOpMode(2);
        gpMUVVESK->SetOpMode(1);
        return 0;
    });
    // Ready falls with the request itself and is set again only once the restart has run.
    EXPECT_EQ(inLoop([] { return gpMUVVESK->readyFlag(); }), 0u);
    ASSERT_TRUE(eventually([&] { return busEvents(client->events()).size() >= 3; }));
    EXPECT_EQ(busEvents(client->events()), (std::vector<int>{BUS_NOTIFICATION_CONFIG_CHANGED,
                                                   BUS_NOTIFICATION_CONFIG_CHANGED,
                                                   BUS_NOTIFICATION_READY}));
    auto lines = KernelLog::lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "MUVVESK::Processing RestartRequest"), 1);
    EXPECT_TRUE(KernelLog::contains("MUVVESK::RestartStreaming (sr 48000, clksrc 12, opmode 1)"));
    EXPECT_EQ(inLoop([] { return gpMUVVESK->readyFlag(); }), 1u);
}

TEST_F(RestartMachineTest, RequestedMasterTakesInternalOthersFollowItsStream) {
    auto a = machine->addDefaultInterface();
    auto b = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(2));
    auto c = config();
    c.master = b->guid();
    c.rateIndex = 4;  // 96 kHz
    setConfig(c);
    // Waiting for the new word in b's register first ties the ready wait below to the requested
    // settings, not to the state before them.
    ASSERT_TRUE(eventually([&] { return b->clockWord() == vesk::clockWord(4, 12); }));
    ASSERT_TRUE(waitReady(2));
    // Both devices run at rate index 4, but the master has source 12 and the follower source 8.
    EXPECT_EQ(a->clockWord(), vesk::clockWord(4, 8));
    EXPECT_EQ(config().master, b->guid());
    EXPECT_EQ(config().rateIndex, 4u);
}

struct FallbackRow {
    const char* name;
    // Bit n stands for rate index n; masterSources uses the same scheme for clock sources.
    uint32_t masterRates;
    uint32_t masterSources;
    uint32_t requestedRate;
    // The rate fallback is index 1 even where the caps lack it: Only32k offers just bit 0 and
    // still expects 1.
    uint32_t expectedRate;
    uint32_t expectedSource;
    const char* log;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// FallbackRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const FallbackRow& row, std::ostream* os) { *os << row.name; }

class FallbackTest : public RestartMachineTest,
                     public ::testing::WithParamInterface<FallbackRow> {};

TEST_P(FallbackTest, FollowsTheMastersCaps) {
    const FallbackRow& row = GetParam();
    auto configOf = sim::defaultVeskConfig(1);
    // The shift binds tighter than the bitwise or, so the sources go to the upper field and the
    // rates stay in the low bits.
    configOf.clock.caps = row.masterSources << vesk::kClockCapsSourceShift | row.masterRates;
    // The register already holds the expected word, so the proof lies in the log line and the
    // configuration record, not in a register change.
    configOf.clock.word = vesk::clockWord(row.expectedRate, row.expectedSource);
    machine->addInterface(configOf);
    ASSERT_TRUE(waitReady(1));
    if (row.requestedRate != 2) {
        auto c = config();
        // Ask with caps that allow it, as a client would before the master was known.
        inLoop([&] {
            c.rateIndex = row.requestedRate;
            gpMUVVESK->SetConfigInfo(&c);
            return 0;
        });
    }
    ASSERT_TRUE(eventually([&] { return KernelLog::contains(row.log); }));
    ASSERT_TRUE(waitReady(1));
    auto c = config();
    EXPECT_EQ(c.rateIndex, row.expectedRate);
    EXPECT_EQ(c.clockSource, row.expectedSource);
    EXPECT_EQ(c.rateCaps, row.masterRates);
    // Clients see only source bits 0 to 7 and 12. NoInternal offers bits 0, 5 and 9, which is
    // 0x221, and the record shows 0x21.
    EXPECT_EQ(c.sourceCaps, row.masterSources & 0x10FF);
}

INSTANTIATE_TEST_SUITE_P(
    Caps, FallbackTest,
    ::testing::Values(
        FallbackRow{"NoDefaultRate", kRates4410096000, 0x1FFF, 2, 1, 12,
                    "MUVVESK: requested sample rate unsupported, changed to 44100"},
        FallbackRow{"Only32k", 0x01, 0x1FFF, 2, 1, 12,
                    "MUVVESK: requested sample rate unsupported, changed to 44100"},
        FallbackRow{"NoInternal", 0x7F, (1u << 0) | (1u << 5) | (1u << 9), 2, 2, 5,
                    "MUVVESK: requested clock source unsupported, changed to 5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestartMachineTest, DeviceOnAnotherBusIsLeftOutAndReleased) {
    size_t second = machine->addBus();
    auto master = machine->addDefaultInterface(0);
    // The first device must be master before the other arrives, or the choice of which one is left
    // out would be open.
    ASSERT_TRUE(waitReady(1));
    auto other = machine->addDefaultInterface(second);
    ASSERT_TRUE(eventually([&] {
        return KernelLog::contains("(the master device is on a different firewire bus)");
    }));
    // The count of two includes the failed device: it keeps its slot although it is released.
    ASSERT_TRUE(waitReady(2));
    EXPECT_EQ(stateOf(slotOf(other->guid())), DEVICE_STATE_FAILED);
    EXPECT_EQ(other->owner(), vesk::kOwnerNone);
    EXPECT_EQ(stateOf(slotOf(master->guid())), DEVICE_STATE_ACTIVE);
}

TEST_F(RestartMachineTest, DevicesThatNeverAcceptOrLockDoNotHoldTheRestart) {
    auto config = sim::defaultVeskConfig(1);
    config.faults.neverAccept = true;
    // A differing word makes the restart write to this device and wait for an acceptance.
    config.clock.word = vesk::clockWord(0, 12);  // the restart changes it
    auto lazy = sim::defaultVeskConfig(2);
    lazy.faults.neverLock = true;
    machine->addInterface(config);
    machine->addInterface(lazy);
    ASSERT_TRUE(waitReady(2));
    EXPECT_EQ(AtomicLoad(gNATWFMUVVESK), 1);  // the acceptance that never came
}

TEST_F(RestartMachineTest, FailedClockWriteRequestsAgain) {
    auto configOf = sim::defaultVeskConfig(1);
    // The fault is tied to the address of the clock register alone, so other writes to the device
    // are not hit.
    uint32_t clock = sim::VeskLayout::of(configOf).globalBase + vesk::GLOBAL_CLOCK_SOURCE_AND_RATE;
    configOf.faults.failures.push_back({sim::FaultOp::Write, clock, 4, sim::FwResponse::DataError, 1});
    machine->addInterface(configOf);
    ASSERT_TRUE(eventually([] { return KernelLog::contains("MUVVESK: Could not set clock source and rate!"); }));
    // The next restart, raised by the failure itself, completes.
    KernelLog::clear();
    ASSERT_TRUE(eventually([] { return KernelLog::contains("MUVVESK::RestartStreaming"); }));
    ASSERT_TRUE(waitReady(1));
    EXPECT_EQ(machine->findInterface(configOf.unit.guid)->clockWord(), vesk::clockWord(2, 12));
}

// A master's names replace the ones before them whole: the tail of a longer
// name stays neither in the table nor in the record clients read.
TEST_F(RestartMachineTest, ClockSourceNamesLeaveNothingBehindTheirEnd) {
    auto longNames = sim::defaultVeskConfig(1);
    longNames.clock.syncNames[0] = "The first clock source, by a long name";
    auto first = machine->addInterface(longNames);
    ASSERT_TRUE(waitReady(1));
    // Proves that the long name reached the record; without that, a clean tail later would show
    // nothing.
    ASSERT_STREQ(config().names[0], longNames.clock.syncNames[0].c_str());
    machine->removeInterface(first->guid());
    ASSERT_TRUE(waitReady(0));

    auto shortNames = sim::defaultVeskConfig(2);
    shortNames.clock.syncNames[0] = "AES";
    machine->addInterface(shortNames);
    // Ready stays set from the removal until the new device's restart: wait
    // for its names instead.
    ASSERT_TRUE(eventually([&] { return std::strcmp(config().names[0], "AES") == 0; }));
    const ioctl::BUS_CONFIG c = config();
    for (const auto& name : c.names) {
        SCOPED_TRACE(name);
        // Starts at the terminator, which a string compare would never look past: for "AES" the
        // bytes from index 3 on must be zero. A name that fills its field has no tail to check.
        for (size_t i = strnlen(name, kClockSourceNameSize); i < kClockSourceNameSize; ++i)
            ASSERT_EQ(name[i], '\0') << i;
    }
}

TEST_F(RestartMachineTest, RemovingTheLastDeviceGivesRemovedThenReady) {
    auto device = machine->addDefaultInterface();
    ASSERT_TRUE(waitReady(1));
    watch();
    machine->removeInterface(device->guid());
    // The list is compared unfiltered here, so a clock notification event would fail the test too.
    ASSERT_TRUE(eventually([&] { return client->events().size() >= 2; }));
    EXPECT_EQ(client->events(), (std::vector<int>{BUS_NOTIFICATION_DEVICE_REMOVED, BUS_NOTIFICATION_READY}));
}

}  // namespace
