// The library in a separate process from muvx-simhost, as the control panel
// uses it: the system object finds the driver's services, a bus reads and
// changes the driver's settings, sees its events and keeps the start-up
// file. The host's fault plan stands in for a driver that fails or lies.
#include "ytar_vesk_pal.h"

#include "DeviceRecorder.h"
#include "DriverIdle.h"
#include "KilledWriter.h"
#include "MachineRoot.h"
#include "NotificationPorts.h"
#include "ReplugDuring.h"
#include "SimClock.h"
#include "SimHostProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <future>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace ytar::vesk;
using platform::host::testing::eventually;
using platform::host::testing::SimHostProcess;
using platform::user::NotificationPorts;

namespace {

constexpr uint64_t kFirstGuid = 0x0a11ce0400000001ull;
constexpr uint64_t kThirdGuid = 0x0a11ce0400000003ull;
constexpr uint32_t kDriverWord = 0x83532252u;

// Notes every report it gets, for a test thread to wait on.
class recorder : public bus_listener {
public:
    ~recorder() override {
        if (m_event_bus) m_event_bus->detach(this);
    }
    void mount(ytar::vesk::reference<event_bus> bus) override {
        note("mount");
        bus_listener::mount(bus);
    }
    void unmount() override {
        note("unmount");
        if (!keepsBus) bus_listener::unmount();
    }
    void update_clock() override { note("clock"); }
    void update_clock_caps() override { note("clock caps"); }
    void update_sync() override { note("sync"); }
    void update_sync_names() override { note("sync names"); }
    void update_sync_caps() override { note("sync caps"); }
    void update_master() override { note("master"); }
    void update_op_mode() override { note("op mode"); }
    void update_devicelist() override { note("devicelist"); }

    std::vector<std::string> seen() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen;
    }
    size_t count(const std::string& what) const {
        auto s = seen();
        return std::count(s.begin(), s.end(), what);
    }
    // The reports after the first `from`, without mounts and unmounts.
    std::vector<std::string> reports(size_t from = 0) const {
        std::vector<std::string> out;
        auto s = seen();
        for (size_t i = from; i < s.size(); ++i)
            if (s[i] != "mount" && s[i] != "unmount") out.push_back(s[i]);
        return out;
    }
    bool waitFor(const std::string& what, size_t times = 1) const {
        return eventually([&] { return count(what) >= times; });
    }

    bool keepsBus = false;  // its unmount keeps the reference

private:
    void note(const char* what) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_seen.push_back(what);
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_seen;
};

// The type texts of the failures an exception hook got.
class failure_log {
public:
    void note(const ytar::exception::base& e) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failures.push_back(e.m_type);
    }
    std::vector<std::string> failures() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_failures;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_failures;
};

// A device that counts the live ones.
class probe_device : public event_device {
public:
    probe_device() { ++live; }
    ~probe_device() override { --live; }
    static std::atomic<int> live;
};
std::atomic<int> probe_device::live{0};

// A bus that tells its refcon and keeps the failures its events met.
class probe_bus : public event_bus, public failure_log {
public:
    event_device* new_device(uint64_t) const override { return new probe_device; }
    ~probe_bus() override { gone = true; }
    void mount() override {
        if (failNextMount.exchange(false)) YTAR_THROW(xptn_internal);
        event_bus::mount();
    }
    static std::atomic<bool> failNextMount;
    uint32_t refcon() const {
        global_guard lock;
        if (m_refcon_slot >= kNoSlot) return 0;
        return uint32_t{s_NotificationRefCons[m_refcon_slot].generation} << 16 | m_refcon_slot;
    }
    void exception(const ytar::exception::base& e) override { note(e); }
    static std::atomic<bool> gone;
};
std::atomic<bool> probe_bus::gone{false};
std::atomic<bool> probe_bus::failNextMount{false};

// The GUIDs of the bus's devices, in list order.
std::vector<uint64_t> guids(const probe_bus& b) {
    global_guard lock;
    std::vector<uint64_t> out;
    for (const auto& d : b) out.push_back(d->m_cache[0].info.guid64);
    return out;
}

// The bus's device of this GUID, looked up under the global lock as the
// panel does.
ytar::vesk::reference<event_device> listed(const probe_bus& b, uint64_t guid) {
    global_guard lock;
    ytar::vesk::reference<event_device> d;
    d = b.find(guid).get();
    return d;
}

class test_system : public ytar::vesk::system<event_bus>, public failure_log {
public:
    ~test_system() override { destroyedOnLibraryThread = std::this_thread::get_id() != creator; }
    void update_buslist() override {
        system<event_bus>::update_buslist();
        updates++;
        if (onUpdate) onUpdate();
    }
    event_bus* new_bus() const override { return new probe_bus; }
    void exception(const ytar::exception::base& e) override { note(e); }

    std::atomic<int> updates{0};
    std::function<void()> onUpdate;
    const std::thread::id creator = std::this_thread::get_id();
    static std::atomic<bool> destroyedOnLibraryThread;
};
std::atomic<bool> test_system::destroyedOnLibraryThread{false};

size_t entries(const std::string& folder) {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(folder)) n += e.path().filename() != "." ? 1 : 0;
    return n;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SystemBusE2E : public ::testing::Test {
protected:
    // Starts the host with `interfaces` default ones (and args) and, unless
    // the driver's service is held back, waits until the driver is idle.
    void start(uint32_t interfaces = 2, std::vector<std::string> args = {}, bool preferences = true,
               bool idle = true) {
        setenv("MUVX_SIMHOST_SOCKET", m_Host->socket().c_str(), 1);
        platform::setMachineRoot(m_Host->root());
        args.insert(args.end(), {"-n", std::to_string(interfaces)});
        ASSERT_TRUE(m_Host->start(args));
        ASSERT_TRUE(eventually([&] {
            int fd = platform::simhost::connectToHost(m_Host->socket());
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
        // The host has made the system's folders before it listens; a test
        // may take this one away.
        if (!preferences) std::filesystem::remove_all(preferencesFolder());
        if (idle && std::find(args.begin(), args.end(), "--unpublished") == args.end()) {
            ASSERT_TRUE(platform::host::testing::waitDriverIdle(interfaces));
        }
    }

    void create() {
        m_System = test_system::static_create<test_system>();
        ASSERT_TRUE(m_System);
    }

    void TearDown() override {
        if (m_System) {
            m_System->close();
            m_System = nullptr;
        }
        EXPECT_TRUE(m_Host->stop());
        if (HasFailure()) std::cerr << "--- muvx-simhost's stderr\n" << m_Host->errors() << "---\n";
    }

    size_t buses() const {
        global_guard lock;
        return m_System->size();
    }
    // Bus i of the list, as a root reference.
    ytar::vesk::reference<probe_bus> bus(size_t i = 0) const {
        global_guard lock;
        ytar::vesk::reference<probe_bus> r;
        if (i < m_System->size()) r = static_cast<probe_bus*>((*m_System)[i].get());
        return r;
    }

    std::vector<io_service_t> services() {
        io_iterator_t it = 0;
        std::vector<io_service_t> out;
        if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("MUVVESK"), &it)) return out;
        while (io_service_t s = IOIteratorNext(it)) out.push_back(s);
        IOObjectRelease(it);
        return out;
    }

    // A call of the test's own on the driver's first service.
    template <class T>
    kern_return_t driverCall(uint32_t selector, const T* in, void* out = nullptr, size_t outSize = 0) {
        std::vector<io_service_t> found = services();
        if (found.empty()) return kIOReturnNoDevice;
        io_connect_t c = 0;
        kern_return_t r = IOServiceOpen(found[0], mach_task_self(), 0, &c);
        for (io_service_t s : found) IOObjectRelease(s);
        if (r) return r;
        size_t size = outSize;
        r = IOConnectCallStructMethod(c, selector, in, in ? sizeof *in : 0, out, out ? &size : nullptr);
        IOServiceClose(c);
        return r;
    }

    // The first bus once it lists both default interfaces.
    ytar::vesk::reference<probe_bus> busWithTwoDevices() {
        start();
        create();
        auto b = bus();
        EXPECT_TRUE(eventually([&] { return guids(*b).size() == 2; }));
        return b;
    }

    std::string simctl(const std::string& args) {
        std::string out;
        EXPECT_EQ(m_Host->simctl(args, &out), 0) << args << ": " << out;
        return out;
    }

    // Everything the host sent so far has been served on the library thread.
    static void settle() { ASSERT_TRUE(NotificationPorts::waitUntilServed()); }

    std::string preferencesFolder() const { return m_Host->root() + "/Library/Preferences"; }
    std::string startupFile() const { return preferencesFolder() + "/MUVVESK.startup"; }

    std::unique_ptr<SimHostProcess> m_Host = std::make_unique<SimHostProcess>();
    ytar::vesk::reference<test_system> m_System;
};

// The kind and message of what static_create raised, or "none".
std::string startFailure() {
    try {
        auto system = test_system::static_create<test_system>();
        system->close();
        return "none";
    } catch (const ytar::exception::base& e) {
        return e.m_type + ": " + e.m_message;
    }
}

TEST_F(SystemBusE2E, TheFirstScanListsABusForEachDriverServiceNewestFirst) {
    struct Case {
        const char* name;
        bool held;
        bool second;
        size_t buses;
    };
    for (const Case& c : {Case{"none", true, false, 0}, Case{"one", false, false, 1}, Case{"two", false, true, 2}}) {
        SCOPED_TRACE(c.name);
        m_Host = std::make_unique<SimHostProcess>();  // a host of its own for each case
        start(2, c.held ? SimHostProcess::withoutDriverService() : std::vector<std::string>{});
        if (c.second) {
            ASSERT_TRUE(m_Host->publishDriverService());
        }
        create();
        EXPECT_EQ(buses(), c.buses);
        EXPECT_EQ(m_System->updates, c.buses ? 1 : 0);
        std::vector<io_service_t> found = services();
        ASSERT_EQ(found.size(), c.buses);
        for (size_t i = 0; i < c.buses; ++i) EXPECT_EQ(bus(i)->id(), found[c.buses - 1 - i]);
        for (io_service_t s : found) IOObjectRelease(s);
        m_System->close();
        m_System = nullptr;
        EXPECT_TRUE(m_Host->stop());
    }
}

// Eight buses take the eight notification slots; a ninth works for calls
// and gets no events.
TEST_F(SystemBusE2E, TheNinthBusGetsNoSlotButWorks) {
    start();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(m_Host->publishDriverService());
    create();
    ASSERT_EQ(buses(), 9u);
    std::set<uint32_t> refcons;
    for (size_t i = 0; i < 9; ++i) refcons.insert(bus(i)->refcon());
    EXPECT_EQ(refcons.size(), 9u);
    EXPECT_EQ(bus(0)->refcon(), 0u);  // the newest, listed first
    EXPECT_EQ(bus(0)->clock(), CLOCK_48000);
    EXPECT_EQ(bus(0)->driver_version(), kDriverWord);
}

TEST_F(SystemBusE2E, ABusReadsEverySettingOfTheDriver) {
    start();
    create();
    auto b = bus();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->driver_version(), kDriverWord);
    EXPECT_EQ(b->clock(), CLOCK_48000);
    EXPECT_EQ(b->clock_name(b->clock()), "48kHz");
    EXPECT_EQ(b->clock_name(CLOCK_ANY_HI), "Any Hi(176-192kHz)");
    EXPECT_EQ(b->clock_name(CLOCK(10)), "Invalid (None)");
    EXPECT_EQ(b->clock_caps(), 0x7Fu);
    EXPECT_EQ(b->sync(), SYNC_INTERNAL);
    EXPECT_EQ(b->sync_name(SYNC_INTERNAL), "Internal");
    EXPECT_EQ(b->sync_name(SYNC_ADAT), "ADAT");
    EXPECT_EQ(b->sync_name(SYNC(13)), "");
    EXPECT_EQ(b->sync_caps() & (1u << SYNC_ADAT), 1u << SYNC_ADAT);
    EXPECT_TRUE(b->master() == kFirstGuid || b->master() == kFirstGuid + 1);
    EXPECT_EQ(b->op_mode(), OP_MODE_DEFAULT);
    EXPECT_TRUE(b->available(kFirstGuid));
    EXPECT_TRUE(b->available(kFirstGuid + 1));
    EXPECT_FALSE(b->available(kThirdGuid));
    EXPECT_FALSE(b->available(kNoDeviceGuid));
    EXPECT_EQ(b->errors().errors[4], 0u);
    b->error_clear();
    ioctl::BUS_STREAMING_PARAMS params{};
    b->stream_params(params);
    EXPECT_TRUE(b->channels(false).empty());
    EXPECT_EQ(b->clients(), 0u);
    EXPECT_FALSE(b->rate_readonly());
}

TEST_F(SystemBusE2E, AServicePublishedAndTerminatedAtRunTimeGainsAndLosesItsBus) {
    start(2, SimHostProcess::withoutDriverService());
    create();
    EXPECT_EQ(buses(), 0u);
    ASSERT_TRUE(m_Host->publishDriverService());
    ASSERT_TRUE(eventually([&] { return m_System->updates == 1; }));
    ASSERT_EQ(buses(), 1u);
    auto first = bus();
    const uint32_t firstId = first->id();
    auto listener = std::make_unique<recorder>();
    listener->keepsBus = true;
    first->attach(listener.get());
    first = nullptr;

    probe_bus::gone = false;
    ASSERT_TRUE(m_Host->terminateDriverService());
    ASSERT_TRUE(eventually([&] { return m_System->updates == 2; }));
    EXPECT_EQ(buses(), 0u);
    EXPECT_EQ(listener->seen().back(), "unmount");
    // A listener that kept its reference holds the bus; it goes with it.
    EXPECT_FALSE(probe_bus::gone);
    listener.reset();
    EXPECT_TRUE(probe_bus::gone);

    ASSERT_TRUE(m_Host->publishDriverService());
    ASSERT_TRUE(eventually([&] { return m_System->updates == 3; }));
    ASSERT_EQ(buses(), 1u);
    EXPECT_NE(bus()->id(), firstId);
    settle();
    EXPECT_EQ(m_System->updates, 3);  // a scan that changes nothing reports nothing

    // A bus that fails once it is listed does not stay listed half set up;
    // the next scan makes it again.
    probe_bus::failNextMount = true;
    ASSERT_TRUE(m_Host->publishDriverService());
    ASSERT_TRUE(eventually([&] { return !m_System->failures().empty(); }));
    EXPECT_EQ(m_System->failures()[0], "xptn_internal->ytar::exception::base");
    EXPECT_EQ(buses(), 1u);
    ASSERT_TRUE(m_Host->publishDriverService());
    ASSERT_TRUE(eventually([&] { return m_System->updates == 4; }));
    EXPECT_EQ(buses(), 3u);
}

// The machine killed: its service terminates, and the bus is unmounted and
// dropped; a change asked of it then fails, never reads as done. Started
// again, the machine's service gains a bus of its own, listing its
// interfaces, with no call of the test's meanwhile.
TEST_F(SystemBusE2E, AMachineKilledLosesItsBusAndStartedAgainGainsANewOne) {
    auto old = busWithTwoDevices();
    const uint32_t oldId = old->id();
    recorder listener;
    listener.keepsBus = true;
    old->attach(&listener);
    const int updates = m_System->updates;
    ASSERT_TRUE(m_Host->kill());
    ASSERT_TRUE(eventually([&] { return m_System->updates == updates + 1; }));
    EXPECT_EQ(buses(), 0u);
    EXPECT_EQ(listener.seen().back(), "unmount");
    EXPECT_THROW(old->clock(CLOCK_96000), xptn_driver);

    ASSERT_TRUE(m_Host->start({"-n", "2"}));
    ASSERT_TRUE(eventually([&] { return buses() == 1 && guids(*bus()).size() == 2; }));
    EXPECT_NE(bus()->id(), oldId);
    EXPECT_THROW(old->sync(SYNC_ADAT), xptn_driver);
}

TEST_F(SystemBusE2E, AVersionMismatchReachesTheCreatorWithItsTypeAndLeavesNoThread) {
    start();
    auto threads = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); };
    settle();
    const auto before = threads();
    ASSERT_TRUE(m_Host->fault("version 4095"));
    EXPECT_EQ(startFailure(), "xptn_driver_version->xptn_driver: Driver version mismatch");
    EXPECT_EQ(threads(), before);

    // On a reconnect the bus keeps the word the driver sent.
    create();
    auto b = bus();
    ASSERT_TRUE(m_Host->fault("version 4095"));
    simctl("add");
    ASSERT_TRUE(eventually([&] { return !b->failures().empty(); }));
    EXPECT_EQ(b->failures()[0], "xptn_driver_version->xptn_driver");
    EXPECT_EQ(b->driver_version(), kDriverWord);
}

// Failures and lies of the driver at start-up: the library's exceptions with
// their fixed messages, never a crash or a read out of range.
TEST_F(SystemBusE2E, ADriverThatFailsOrLiesGivesTheLibrarysExceptions) {
    start();
    struct Case {
        const char* fault;
        const char* failure;
    };
    const Case cases[] = {
        {"call 3 error", "xptn_driver->xptn_internal: Driver not installed"},
        {"call 3 badarg", "xptn_internal_interface->xptn_internal: Internal interface mismatch"},
        {"call 3 short", "xptn_internal_interface->xptn_internal: Internal interface mismatch"},
        {"call 5 short", "xptn_internal_interface->xptn_internal: Internal interface mismatch"},
        {"call 0 error", "xptn_driver->xptn_internal: Driver not installed"},
        {"call 0 badarg", "xptn_driver_version->xptn_driver: Driver version mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(m_Host->fault(c.fault));
        EXPECT_EQ(startFailure(), c.failure);
    }

    // Values past every table, and a device count of 0xFFFFFFFF.
    for (const char* patch : {"patch 3 3800 0xffffffff", "patch 3 16 0x99", "patch 3 12 0xffffffff"})
        ASSERT_TRUE(m_Host->fault(patch));
    create();
    auto b = bus();
    EXPECT_EQ(b->clock_name(b->clock()), "Invalid (None)");
    EXPECT_EQ(b->sync_name(b->sync()), "");
    EXPECT_TRUE(b->available(kFirstGuid));
}

TEST_F(SystemBusE2E, ADriverWhoseServiceIsGoneLeavesTheCacheAndWritesNoFile) {
    start();
    ASSERT_TRUE(m_Host->fault("call 3 notopen"));
    ASSERT_TRUE(m_Host->fault("call 5 notopen"));
    create();
    auto b = bus();
    EXPECT_EQ(b->clock(), CLOCK(0xFFFFFFFF));
    EXPECT_EQ(b->op_mode(), OP_MODE(0xFFFFFFFF));

    // A change that finds the service gone leaves no wait for a ready event;
    // one that fails leaves the bus not ready.
    b->timeout(0);
    ASSERT_TRUE(m_Host->fault("call 4 notopen"));
    b->clock(CLOCK_96000);
    EXPECT_NO_THROW(b->ready_wait());
    ASSERT_TRUE(m_Host->fault("call 4 error"));
    EXPECT_THROW(b->clock(CLOCK_88200), xptn_driver);
    EXPECT_THROW(b->ready_wait(), xptn_device_timeout);

    m_System->close();
    EXPECT_FALSE(std::filesystem::exists(startupFile()));  // never an unfetched record
}

TEST_F(SystemBusE2E, SettersBuildOnEachOtherAndTheChangeComesBackInTheFixedOrder) {
    start();
    create();
    auto b = bus();
    recorder listener;
    b->attach(&listener);
    const size_t mark = listener.seen().size();
    // The first refetch fails, so both changes come back in one report,
    // from the next ready event (a bus reset brings one).
    ASSERT_TRUE(m_Host->fault("call 3 error"));
    b->clock(CLOCK_96000);
    b->sync(SYNC_ADAT);
    b->clock(CLOCK_96000);  // asked for already: nothing is sent
    ASSERT_TRUE(eventually([&] { return !b->failures().empty(); }));
    simctl("reset");
    ASSERT_TRUE(listener.waitFor("clock"));
    settle();
    EXPECT_THAT(listener.reports(mark), ElementsAre("sync", "clock"));
    EXPECT_EQ(b->clock(), CLOCK_96000);
    EXPECT_EQ(b->sync(), SYNC_ADAT);
    EXPECT_NO_THROW(b->ready_wait());

    b->op_mode(OP_MODE(1));
    ASSERT_TRUE(listener.waitFor("op mode"));
    EXPECT_EQ(b->op_mode(), OP_MODE(1));
    EXPECT_THROW(b->op_mode(OP_MODE(4)), xptn_internal_interface);
}

TEST_F(SystemBusE2E, AReconnectOnDeviceArrivalDropsEventsOfTheOldRegistration) {
    start();
    create();
    auto b = bus();
    recorder listener;
    b->attach(&listener);
    const uint32_t old = b->refcon();
    ASSERT_NE(old, 0u);
    simctl("add");
    ASSERT_TRUE(listener.waitFor("devicelist"));
    ASSERT_TRUE(platform::host::testing::waitDriverIdle(3));
    settle();
    const uint32_t now = b->refcon();
    EXPECT_NE(now, old);
    EXPECT_TRUE(b->available(kThirdGuid));

    // An arrival event reconnects, and so takes a new refcon: one that is
    // dropped leaves the refcon as it was.
    auto arrival = [](uint32_t refcon) {
        bus_impl::bus_callback_notification_arrival_removal(reinterpret_cast<void*>(uintptr_t{refcon}),
                                                            kIOReturnSuccess, nullptr, 0);
    };
    for (uint32_t dropped : {old, now | 9u, (now & 0xFFFF0000u) + 0x70000000u}) {
        arrival(dropped);
        EXPECT_EQ(b->refcon(), now) << std::hex << dropped;
    }

    // Calls and reads of another thread while the bus reconnects again and
    // again: each reaches the connection of its moment or fails cleanly.
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0}, failed{0};
    std::thread caller([&] {
        while (!stop) {
            try {
                b->errors();
                calls++;
            } catch (const xptn_driver&) {
                failed++;
            }
            EXPECT_EQ(b->clock(), CLOCK_48000);
        }
    });
    for (int i = 0; i < 20; ++i) {
        const uint32_t before = b->refcon();
        arrival(before);
        EXPECT_NE(b->refcon(), before);
    }
    stop = true;
    caller.join();
    EXPECT_GT(calls + failed, 0);
}

TEST_F(SystemBusE2E, AFailureInsideAReadyEventLeavesBothMarksForTheNextOne) {
    start();
    create();
    auto b = bus();
    recorder listener;
    b->attach(&listener);
    // Every refetch fails while the third interface comes in; the first
    // failure is the reconnect's ready event, which comes once the driver
    // has taken the interface in.
    ASSERT_TRUE(m_Host->fault("call 3 error 100000"));
    simctl("add");
    ASSERT_TRUE(eventually([&] { return !b->failures().empty(); }));
    settle();
    EXPECT_EQ(listener.count("devicelist"), 0u);
    EXPECT_FALSE(b->available(kThirdGuid));
    b->timeout(0);
    EXPECT_THROW(b->ready_wait(), xptn_device_timeout);

    ASSERT_TRUE(m_Host->fault("clear"));
    simctl("reset");
    ASSERT_TRUE(listener.waitFor("devicelist"));
    EXPECT_TRUE(b->available(kThirdGuid));
    EXPECT_NO_THROW(b->ready_wait());
}

TEST_F(SystemBusE2E, TheStartupFileHoldsTheDriversSettingsAndIsReplacedWhole) {
    start();
    // A panel killed while it wrote the file left its temporary.
    const std::string left = ytar_vesk_test::killedWriter(startupFile());
    ASSERT_TRUE(std::filesystem::exists(left));
    create();
    EXPECT_FALSE(std::filesystem::exists(left));
    const std::string bytes = readFile(startupFile());
    ASSERT_EQ(bytes.size(), 6916u);
    EXPECT_EQ(bytes.substr(0, 24), std::string("MUVVESK0000000500001000\0", 24));
    struct stat st;
    ASSERT_EQ(::stat(startupFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    uint32_t mode;
    std::memcpy(&mode, &bytes[24], 4);
    EXPECT_EQ(mode, 3u);
    ioctl::BUS_CONFIG config{};
    ASSERT_EQ(driverCall<int>(3, nullptr, &config, sizeof config), KERN_SUCCESS);
    EXPECT_EQ(std::memcmp(&bytes[28], &config, sizeof config), 0);

    // Close writes the tables as the driver has them now.
    ioctl::DISABLED_DEVICES_TABLE disabled{};
    disabled.guids[31] = 0x1234;
    ASSERT_EQ(driverCall(10, &disabled), KERN_SUCCESS);
    m_System->close();
    const std::string closed = readFile(startupFile());
    ASSERT_EQ(closed.size(), 6916u);
    uint64_t last;
    std::memcpy(&last, &closed[6660 + 31 * 8], 8);
    EXPECT_EQ(last, 0x1234u);
    EXPECT_EQ(entries(preferencesFolder()), 1u);  // no temporary file left
}

// A user who may not write the file still gets a working bus, and a change
// is reported once, not again at every refetch.
TEST_F(SystemBusE2E, AStartupFileThatCannotBeWrittenStopsNothing) {
    start(2, {}, false);
    create();
    auto b = bus();
    recorder listener;
    b->attach(&listener);
    b->clock(CLOCK_44100);
    ASSERT_TRUE(listener.waitFor("clock"));
    ioctl::DEVICE_NICKNAME rename{};
    std::strcpy(rename.nickname, "Desk");
    ioctl::DEVICE_NICKNAME reply{};
    ASSERT_EQ(driverCall(15, &rename, &reply, sizeof reply), KERN_SUCCESS);  // events 3 and 4
    settle();
    EXPECT_EQ(listener.count("clock"), 1u);
    EXPECT_FALSE(std::filesystem::exists(preferencesFolder()));

    // A rename that fails leaves the folder as it was.
    std::filesystem::create_directories(startupFile());
    b->clock(CLOCK_48000);
    ASSERT_TRUE(listener.waitFor("clock", 2));
    settle();
    EXPECT_TRUE(std::filesystem::is_directory(startupFile()));
    EXPECT_EQ(entries(preferencesFolder()), 1u);
}

TEST_F(SystemBusE2E, TheLastRootDroppedOnTheLibraryThreadEndsTheSystemThere) {
    start();
    create();
    test_system::destroyedOnLibraryThread = false;
    static std::atomic<int> debuggerCalls;
    debuggerCalls = 0;
    auto previous = ytar::pal::set_debugger_hook([] { debuggerCalls++; });
    // The root is handed over under the global lock and dropped in a report.
    ytar::vesk::reference<test_system> root;
    {
        global_guard lock;
        root = m_System.get();
        m_System->onUpdate = [&root] { root = nullptr; };
        m_System = nullptr;
    }
    ASSERT_TRUE(m_Host->terminateDriverService());
    ASSERT_TRUE(eventually([] { return test_system::destroyedOnLibraryThread.load(); }));
    EXPECT_TRUE(eventually([] { return debuggerCalls >= 1; }));  // never closed
    ytar::pal::set_debugger_hook(previous);
}

// The library's own thread ends, its port, connection and service handles
// are released. (A link to an earlier test's host may still be ending on a
// thread of its own, so the counts may only fall below what was there.)
TEST_F(SystemBusE2E, CloseAndTheLastRootLeaveNoThreadFileOrHandle) {
    start();
    auto count = [](const char* folder) { return std::distance(std::filesystem::directory_iterator(folder), {}); };
    auto names = [&] {
        std::string clients = simctl("clients");
        return clients.substr(clients.find("connection"));
    };
    for (io_service_t s : services()) IOObjectRelease(s);
    settle();
    const auto threads = count("/proc/self/task"), files = count("/proc/self/fd");
    const std::string held = names();

    create();
    EXPECT_GT(count("/proc/self/task"), threads);
    recorder listener;
    bus()->attach(&listener);
    bus()->clock(CLOCK_96000);
    ASSERT_TRUE(listener.waitFor("clock"));
    bus()->detach(&listener);
    m_System->close();
    m_System = nullptr;
    // An event callback may still hold the system at the last root's drop:
    // it then ends on its own thread, which ends with it.
    EXPECT_TRUE(eventually([&] { return count("/proc/self/task") <= threads; }));
    EXPECT_TRUE(eventually([&] { return count("/proc/self/fd") <= files; }));
    EXPECT_TRUE(eventually([&] { return names() == held; })) << names() << " against " << held;
}

// ---------------------------------------------------------------------------
// The device list

constexpr uint64_t kSecondGuid = 0x0a11ce0400000002ull;
constexpr uint64_t kLowGuid = 0x0a11ce0400000000ull;
const std::string kLowGuidFile = MUVX_PAL_TEST_DATA "/low-guid.json";

std::string hex(uint64_t guid) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(guid));
    return text;
}

TEST_F(SystemBusE2E, ABusListsItsInterfacesByGuidAndFollowsThemComingAndGoing) {
    auto b = busWithTwoDevices();
    EXPECT_THAT(guids(*b), ElementsAre(kFirstGuid, kSecondGuid));
    {
        global_guard lock;
        for (const auto& d : *b) {
            EXPECT_EQ(d->m_cache[0].info.state, DEVICE_STATE_ACTIVE);
            EXPECT_STREQ(d->m_cache[0].info.nickname, "MUV X 16");
            EXPECT_EQ(d->m_clock_names.size(), 13u);
            EXPECT_EQ(d->m_tx_channels.size(), 16u);
        }
        EXPECT_EQ(b->find(kSecondGuid)->m_cache[0].info.guid64, kSecondGuid);
        EXPECT_FALSE(b->find(kLowGuid));
        EXPECT_EQ(b->find(std::string("MUV X 16"))->m_cache[0].info.guid64, kFirstGuid);
    }
    // A listener that watches a new device from the list report on, so that
    // it sees the device's first update.
    struct watcher : recorder {
        void update_devicelist() override {
            recorder::update_devicelist();
            ytar::vesk::reference<event_device> d = m_event_bus->find(kLowGuid);
            if (d && !attached.exchange(true)) d->attach(&low);
        }
        device_recorder low;
        std::atomic<bool> attached{false};
    } listener;
    b->attach(&listener);
    device_recorder second;
    listed(*b, kSecondGuid)->attach(&second);

    simctl("add file " + kLowGuidFile);
    ASSERT_TRUE(listener.waitFor("devicelist"));
    EXPECT_TRUE(eventually([&] { return guids(*b).size() == 3; }));
    EXPECT_THAT(guids(*b), ElementsAre(kLowGuid, kFirstGuid, kSecondGuid));
    settle();
    // Its first update reports everything; a busy machine may already have
    // brought a later one (its clock locking after the driver's restart).
    std::vector<std::string> first = listener.low.take();
    if (first.size() > 10) first.resize(10);
    EXPECT_THAT(first, ElementsAre("nickname", "state", "idx", "clock", "locked", "rx locked", "tx locked", "rx",
                                   "tx", "user " + std::to_string(0xFFFF0000u)));

    simctl("remove " + hex(kSecondGuid));
    ASSERT_TRUE(listener.waitFor("devicelist", 2));
    EXPECT_TRUE(eventually([&] { return guids(*b).size() == 2; }));
    EXPECT_THAT(guids(*b), ElementsAre(kLowGuid, kFirstGuid));
    EXPECT_EQ(second.count("unmount"), 1u);  // the device left with its listener unmounted
    b->detach(&listener);
}

// A program that starts with the machine connects inside the driver's first
// restart; the restart's end reopens its connection, and what the driver
// sent to the old one is dropped. Once the driver is idle, each device's
// cached clock comes to be the driver's. (The driver's is read at each look:
// a device that locks later is no failure, a cache left behind is.)
TEST_F(SystemBusE2E, ASystemMadeDuringTheFirstRestartEndsWithTheDriversState) {
    start(2, {}, true, false);
    create();
    auto b = bus();
    ASSERT_TRUE(platform::host::testing::waitDriverIdle(2));
    ASSERT_TRUE(eventually([&] { return guids(*b).size() == 2; }));
    for (uint32_t slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_TRUE(eventually([&] {
            ioctl::DEVICE_CLOCK truth{};
            if (driverCall(14, &slot, &truth, sizeof truth) != KERN_SUCCESS) return false;
            settle();  // what the driver sent until then has been served
            global_guard lock;
            for (const auto& device : *b)
                if (device->m_cache[0].info.idx == slot) return device->m_cache[0].clock.status == truth.status;
            return false;
        }));
    }
}

TEST_F(SystemBusE2E, NotificationWordsReachTheirOwnDevice) {
    auto b = busWithTwoDevices();
    device_recorder first, second;
    listed(*b, kFirstGuid)->attach(&first);
    listed(*b, kSecondGuid)->attach(&second);
    simctl("notify " + hex(kSecondGuid) + " 0x00050000");
    ASSERT_TRUE(eventually([&] { return second.count("user 327680") == 1; }));
    settle();
    EXPECT_EQ(first.count("user 327680"), 0u);
}

// A device whose fetch fails keeps its word for the next pass, and the
// others are served in the same pass; an entry naming a slot the driver
// does not have is refused without reading past the words.
TEST_F(SystemBusE2E, OneDevicesFailedFetchLosesNoOtherDevicesWords) {
    auto b = busWithTwoDevices();
    device_recorder first, second;
    listed(*b, kFirstGuid)->attach(&first);
    listed(*b, kSecondGuid)->attach(&second);
    ASSERT_TRUE(m_Host->fault("call 14 error 1"));  // the first device's clock
    simctl("notify " + hex(kFirstGuid) + " 0x00010010");
    ASSERT_TRUE(eventually([&] { return !b->failures().empty(); }));
    simctl("notify " + hex(kSecondGuid) + " 0x00020000");
    EXPECT_TRUE(eventually([&] { return second.count("user 131072") == 1; }));
    EXPECT_TRUE(eventually([&] { return first.count("user 65536") == 1; }));
    EXPECT_EQ(b->failures().front(), "xptn_driver->xptn_internal");

    // The second device's slot index patched to 7 in every record fetched
    // until the end. The driver lists its slots in the order the devices
    // came in, so the entry is looked up by GUID.
    const std::vector<DEVICE_INFO> entries = b->device_entries();
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [](const DEVICE_INFO& e) { return e.guid64 == kSecondGuid; });
    ASSERT_NE(entry, entries.end());
    const size_t idx = offsetof(ioctl::BUS_CONFIG, devices) + sizeof(DEVICE_INFO) * size_t(entry - entries.begin()) +
                       offsetof(DEVICE_INFO, idx);
    ASSERT_TRUE(m_Host->fault("patch 3 " + std::to_string(idx) + " 7 1000000"));
    recorder listener;  // a change of rate makes the bus fetch the patched record
    b->attach(&listener);
    b->clock(CLOCK_96000);
    ASSERT_TRUE(listener.waitFor("clock"));
    simctl("notify " + hex(kFirstGuid) + " 0x00040000");
    EXPECT_TRUE(eventually([&] { return first.count("user 262144") == 1; }));
    EXPECT_TRUE(eventually([&] {
        const auto f = b->failures();
        return std::count(f.begin(), f.end(), "xptn_internal_interface->xptn_internal") >= 1;
    }));
    ASSERT_TRUE(m_Host->fault("clear"));
}

// Interfaces whose register layout the library cannot read, plugged in with
// a good one: the system, the bus and the good interface come up, each bad
// one is left out with its failure passed to the bus's hook, and a left-out
// interface is tried again at the next device news.
TEST_F(SystemBusE2E, AnInterfaceWhoseLayoutCannotBeReadIsLeftOutAndTriedAgainAtTheNextDeviceNews) {
    struct Bad {
        uint64_t guid;
        const char* what;
    };
    // Transmitter entries of 70 quadlets: the library reads all of an entry,
    // the driver its fields and names, 8 bytes fewer. The first entry ends at
    // byte 688, past the section table and the global section.
    const Bad bad[] = {
        {0x0A11CE0400000101, R"("faults":{"report":{"rxCount":4}})"},
        {0x0A11CE0400000102, R"("faults":{"report":{"sectionTable":[10,90,"0xFFFFFFFF",0,"0xFFFFFFFF",0,0,0,0,0]}})"},
        {0x0A11CE0400000103, R"("faults":{"report":{"txEntryQuadlets":"0xFFFFFFFF"}})"},
        {0x0A11CE0400000104, R"("transmitters":{"entryQuadlets":70,"entries":[{"names":["In"]}]},)"
                             R"("faults":{"failures":[{"offset":680,"length":8,"response":"noResponse","count":1}]})"},
        {0x0A11CE0400000105, R"("faults":{"failures":[{"offset":0,"length":"0x200000","response":"noResponse"}]})"},
    };
    auto file = [&](const Bad& b) {
        const std::string path = m_Host->root() + "/" + hex(b.guid) + ".json";
        std::ofstream(path) << "{\"guid\":\"" << hex(b.guid) << "\"," << b.what << "}";
        return path;
    };
    std::vector<std::string> args;
    for (size_t i = 0; i < 4; ++i) args.insert(args.end(), {"-d", file(bad[i])});
    start(1, args, true, false);
    ASSERT_TRUE(platform::host::testing::waitDriverIdle(5));
    create();
    auto b = bus();
    ASSERT_TRUE(b);
    EXPECT_THAT(guids(*b), ElementsAre(kFirstGuid));
    std::vector<std::string> failures = b->failures();
    std::sort(failures.begin(), failures.end());
    EXPECT_THAT(failures, ElementsAre("xptn_device_timeout->xptn_device", "xptn_device_timeout->xptn_device",
                                      "xptn_internal_interface->xptn_internal",
                                      "xptn_internal_interface->xptn_internal"));
    for (const Bad& d : bad) EXPECT_EQ(b->available(d.guid), d.guid != bad[4].guid) << hex(d.guid);

    // One leaves: the interface whose read failed once is listed now, the
    // others are still left out.
    recorder listener;
    b->attach(&listener);
    simctl("remove " + hex(bad[0].guid));
    ASSERT_TRUE(eventually([&] { return guids(*b).size() == 2; }));
    EXPECT_THAT(guids(*b), ElementsAre(kFirstGuid, bad[3].guid));
    {
        global_guard lock;
        EXPECT_EQ(listed(*b, bad[3].guid)->m_tx_channels.size(), 1u);
    }
    // One that answers no read joins: left out, and the bus goes on.
    const size_t before = b->failures().size();
    simctl("add file " + file(bad[4]));
    ASSERT_TRUE(eventually([&] { return b->available(bad[4].guid) && b->failures().size() >= before + 3; }));
    settle();
    EXPECT_THAT(guids(*b), ElementsAre(kFirstGuid, bad[3].guid));
    b->clock(CLOCK_96000);
    EXPECT_TRUE(listener.waitFor("clock"));
    b->detach(&listener);
}

// The loader's reset takes the interface off the bus for its boot time; the
// driver sees it go and come back, and the library reaches it again.
TEST_F(SystemBusE2E, ALoaderResetMakesTheDeviceLeaveAndReturn) {
    auto b = busWithTwoDevices();
    ytar::vesk::reference<event_device> first = listed(*b, kFirstGuid);
    ASSERT_TRUE(first);
    FL_GET_IMAGE_DESC_RETURN desc;
    EXPECT_TRUE(first->firmware_info(0, desc));
    first->firmware_test(3);
    auto connected = [&] {
        const std::string log = m_Host->kernelLog();
        size_t n = 0;
        for (size_t at = log.find("guid:a11ce0400000001 connected"); at != std::string::npos;
             at = log.find("guid:a11ce0400000001 connected", at + 1))
            ++n;
        return n;
    };
    ASSERT_EQ(connected(), 1u);
    first->firmware_reset();
    ASSERT_TRUE(eventually([&] { return connected() == 2; }));
    ASSERT_TRUE(eventually([&] {
        ytar::vesk::reference<event_device> now = listed(*b, kFirstGuid);
        return now && now->firmware_info(0, desc);
    }));
}

// An interface unplugged while a loader operation waits on it, with the same
// GUID plugged back in, fails the operation with the device's exception:
// what answers under the GUID now is another device, whose idle loader says
// nothing of the operation. Each case has an interface of its own, whose
// loader never ends the first operation that waits on it (the upload and
// the download ask for the flash's size first); the call is in flight once
// the loader shows that operation running.
TEST_F(SystemBusE2E, ALoaderOperationFailsWhenItsInterfaceIsRepluggedDuringIt) {
    const std::string image = m_Host->root() + "/image.bin";
    std::ofstream(image, std::ios::binary) << std::string(3000, 'x');
    const std::string flash = m_Host->root() + "/flash.bin";
    auto b = busWithTwoDevices();
    struct Case {
        const char* name;
        FL_OP_ENUM op;
        std::function<void(event_device&)> run;
    } cases[] = {
        {"create", FL_OP_ENUM(2), [](event_device& d) { d.firmware_create("fresh", 3000, 0x30000, 0x30040); }},
        {"delete", FL_OP_ENUM(1), [](event_device& d) { d.firmware_delete("app"); }},
        {"upload", FL_OP_ENUM(7), [&](event_device& d) { d.firmware_upload(image, "fresh", false); }},
        {"download", FL_OP_ENUM(7), [&](event_device& d) { d.firmware_download(flash); }},
        {"test", FL_OP_ENUM(6), [](event_device& d) { d.firmware_test(3); }},
    };
    uint64_t guid = 0x0a11ce0400000020ull;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = m_Host->root() + "/" + c.name + ".json";
        std::ofstream(file) << "{\"guid\": \"" << hex(++guid) << "\", \"loader\": {\"scripts\": [{\"op\": "
                            << c.op << ", \"stuck\": true}]}}";
        simctl("add file " + file);
        ytar::vesk::reference<event_device> d;
        ASSERT_TRUE(eventually([&] { return bool(d = listed(*b, guid)); }));
        auto running = [&] {
            uint32_t opcode = 0;
            try {
                d->ohci_read(::vesk::FL_OPCODE, &opcode, 1);
            } catch (const ytar::exception::base&) {
            }
            return opcode == (c.op | ::vesk::FL_OP_EXECUTE);
        };
        const std::string outcome = ytar_vesk_test::outcomeAcrossReplug([&] { c.run(*d); }, running, [&] {
            simctl("remove " + hex(guid));
            simctl("add file " + file);
            EXPECT_TRUE(eventually([&] { return ytar_vesk_test::plugged(guid); }));
        });
        EXPECT_EQ(outcome, "xptn_device_access->xptn_device");
        simctl("remove " + hex(guid));  // the driver has five slots
    }
    EXPECT_FALSE(std::filesystem::exists(flash));
}

// Another program that holds the device keeps the library out for a
// bounded time only; once it lets go the device is reached again.
TEST_F(SystemBusE2E, ADeviceHeldByAnotherProgramFailsItsAccessUntilReleased) {
    auto b = busWithTwoDevices();
    ytar::vesk::reference<event_device> first = listed(*b, kFirstGuid);
    ASSERT_TRUE(first);
    const pid_t holder = fork();
    if (holder == 0) {
        std::freopen("/dev/null", "w", stdout);
        execl(MUVX_SIMCTL, MUVX_SIMCTL, "--machine-root", m_Host->root().c_str(), "hold",
              hex(kFirstGuid).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(eventually([&] { return simctl("status").find(hex(kFirstGuid) + " held by") != std::string::npos; }));
    uint32_t word;
    EXPECT_THROW(first->ohci_read(::vesk::FL_CAPABILITIES, &word, 1), xptn_device_access);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(eventually([&] {
        FL_GET_IMAGE_DESC_RETURN desc;
        return first->firmware_info(0, desc);
    }));
}

// Interfaces plugged, unplugged and bus resets in quick turns, while another
// thread attaches and detaches listeners on whatever devices are listed: in
// the end no device is left alive and no listener dangles.
TEST_F(SystemBusE2E, HotPlugAndResetStormsLeaveNoDanglingDeviceOrListener) {
    auto b = busWithTwoDevices();
    std::atomic<bool> stop{false};
    auto attacher = std::async(std::launch::async, [&] {
        while (!stop) {
            device_recorder listener;
            ytar::vesk::reference<event_device> d;
            {
                global_guard lock;
                if (!b->empty()) d = (*b)[b->size() - 1];
            }
            if (d) {
                d->attach(&listener);
                d->detach(&listener);
            }
        }
    });
    for (int round = 0; round < 6; ++round) {
        m_Host->simctl("add file " + kLowGuidFile);
        m_Host->simctl("reset");
        m_Host->simctl("remove " + hex(kLowGuid));
        m_Host->simctl("remove " + hex(kSecondGuid));
        m_Host->simctl("add");
        m_Host->simctl("reset");
    }
    stop = true;
    attacher.get();
    settle();
    m_System->close();
    m_System = nullptr;
    b = nullptr;
    EXPECT_TRUE(eventually([] { return probe_device::live == 0; }));
}

class ReadyWait : public ::testing::Test {
protected:
    void SetUp() override { platform::SimClock::useManual(0); }
    void TearDown() override { platform::SimClock::useMonotonic(); }
};

// The outcome of a ready_wait on another thread, and the machine time it took.
std::future<std::pair<std::string, uint64_t>> waitReady(bus_impl& bus) {
    return std::async(std::launch::async, [&bus] {
        const uint64_t start = platform::SimClock::now();
        std::string outcome = "ready";
        try {
            bus.ready_wait();
        } catch (const ytar::exception::base& e) {
            outcome = e.m_type;
        }
        return std::make_pair(outcome, platform::SimClock::now() - start);
    });
}

TEST_F(ReadyWait, EndsWhenTheBusIsReadyOrTimesOutOnTheMachinesClock) {
    constexpr uint64_t kMs = 1000000;
    ytar::vesk::reference<event_bus> b;
    b = new event_bus;
    b->timeout(1500);
    b->ready_wait();  // ready after construction
    b->ready_reset();
    auto timed = waitReady(*b);
    // The clock moves only here: the wait cannot end before its time.
    for (int step = 0; step < 1000 && timed.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++step)
        platform::SimClock::advance(100 * kMs);
    auto [outcome, took] = timed.get();
    EXPECT_EQ(outcome, "xptn_device_timeout->xptn_device");
    EXPECT_GE(took, 1500 * kMs);

    auto woken = waitReady(*b);
    b->ready_set();
    EXPECT_EQ(woken.get().first, "ready");
}

}  // namespace
