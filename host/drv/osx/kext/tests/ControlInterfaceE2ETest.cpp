// The driver's control interface from another process, as the control panel
// reaches it: user-space IOKit across the socket of a muvx-simhost started
// in a fresh machine root. Events arrive on this thread's run loop.
#include "Eventually.h"
#include "RawHostClient.h"
#include "SimHostProcess.h"
#include "SimHostProtocol.h"
#include "VeskControl.h"
#include "VeskRegisters.h"

#include <IOKit/IOKitLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace ytar::vesk;
using platform::testing::eventually;

// What one connection's callbacks saw.
struct Events {
    // Arrival order, duplicates included. It only ever grows: tests note its size as a mark and
    // later read what lies past that index.
    std::vector<int> seen;
    bool inCall = false;  // set around every call: no callback may come then
    bool calledInsideACall = false;
    // Set by open() to the thread whose run loop holds the port's source; onEvent compares against
    // it.
    std::thread::id thread;

    // A filtered copy that keeps order and duplicates: {5, 3, 4, 5} without 5 gives {3, 4}.
    std::vector<int> without(int event) const {
        std::vector<int> out;
        for (int e : seen)
            if (e != event) out.push_back(e);
        return out;
    }
};

// The callback's arguments do not say which event it is for, so the number is a template argument
// and each event gets a function of its own.
template <int N>
void onEvent(void* refcon, IOReturn result, void**, UInt32 numArgs) {
    // The refcon is the Events pointer that open() registered. It is used whenever the loop runs,
    // so the loop must not run once that Events is gone while its connection still has callbacks
    // registered.
    auto* events = static_cast<Events*>(refcon);
    EXPECT_EQ(result, kIOReturnSuccess);
    EXPECT_EQ(numArgs, 0u);
    EXPECT_EQ(std::this_thread::get_id(), events->thread);
    if (events->inCall) events->calledInsideACall = true;
    events->seen.push_back(N);
}

// The position is the event number: open() copies the table by index, so entry n must be
// onEvent<n>.
const IOAsyncCallback kCallbacks[BUS_NOTIFICATION_COUNT] = {onEvent<0>, onEvent<1>, onEvent<2>,
                                                            onEvent<3>, onEvent<4>, onEvent<5>};

// Runs this thread's loop until pred holds.
template <class Pred>
bool runUntil(Pred pred) {
    // Callbacks come only while this thread's loop runs, so a predicate that depends on events
    // needs this function; a plain eventually() would wait without delivering them. The loop runs
    // in slices of at most 10 ms and returns after one handled source, so pred is looked at again
    // soon after each event.
    return eventually(pred, std::chrono::seconds(30),
                      [] { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true); });
}

// Each test gets a host of its own with two interfaces, and one notification port that all its
// connections share. Connections made by open() are closed in TearDown; whatever a test opens or
// retains by other means it must let go of itself.
class ControlInterfaceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        m_Socket = m_Host.socket();
        // Goes before the first IOKit call, so that the calls below reach this test's host and not
        // another one.
        setenv("MUVX_SIMHOST_SOCKET", m_Socket.c_str(), 1);
        ASSERT_TRUE(m_Host.start({"-n", "2"}));
        // A started process need not be listening yet, so the socket is tried until it accepts.
        // Each probe is closed at once and leaves no connection behind.
        ASSERT_TRUE(eventually([&] {
            int fd = platform::simhost::connectToHost(m_Socket);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
        m_Port = IONotificationPortCreate(kIOMasterPortDefault);
        ASSERT_NE(m_Port, nullptr);
        // The mode must be the one that runUntil() runs, and the loop that of the thread running
        // the test; otherwise the port's messages would stay queued.
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(m_Port),
                           kCFRunLoopDefaultMode);
        waitIdle();
    }

    // Until both interfaces are in and the driver is ready: every test
    // starts on a quiet bus.
    void waitIdle() {
        io_service_t service = 0;
        // findService() gives 0 as long as the driver is not published. The assignment inside the
        // predicate leaves the reference of the successful look in service, released at the end.
        ASSERT_TRUE(eventually([&] { return (service = findService()) != 0; }));
        io_connect_t c = 0;
        // Opened directly and not through open(): no callbacks are registered, so the wait leaves
        // no events in any test's list, and the connection is closed here instead of in TearDown.
        ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &c), KERN_SUCCESS);
        mach_vm_address_t ready = 0;
        mach_vm_size_t size = 0;
        ASSERT_EQ(IOConnectMapMemory(c, kMemoryTypeReadyFlag, mach_task_self(), &ready, &size,
                                     kIOMapAnywhere),
                  KERN_SUCCESS);
        // The driver writes this word from another process. Without volatile the compiler could
        // read it once and poll a stale value.
        auto flag = reinterpret_cast<const volatile UInt32*>(ready);
        // Both conditions are needed: the flag is also 1 when the driver has no interface at all,
        // and the count can reach 2 while the streams are still restarting.
        EXPECT_TRUE(eventually(
            [&] { return get<ioctl::BUS_CONFIG>(c, kSelectorGetConfigInfo).deviceCount == 2 && *flag == 1; }));
        IOConnectUnmapMemory(c, kMemoryTypeReadyFlag, mach_task_self(), ready);
        IOServiceClose(c);
        IOObjectRelease(service);
    }

    void TearDown() override {
        // Results are ignored because some tests leave connections here whose host was killed, and
        // closing those fails. A test that closes a connection itself clears the list, so that it
        // is not closed twice.
        for (io_connect_t c : m_Connections) IOServiceClose(c);
        if (m_Service) IOObjectRelease(m_Service);
        // TearDown also runs when an assertion in SetUp failed, possibly before the port existed.
        // The source leaves the loop before the port that owns it is destroyed.
        if (m_Port) {
            CFRunLoopRemoveSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(m_Port),
                                  kCFRunLoopDefaultMode);
            IONotificationPortDestroy(m_Port);
        }
        // Last, so that the closes and releases above still find a host to answer them.
        stopHost();
        if (HasFailure()) std::cerr << "--- muvx-simhost's stderr\n" << m_Host.errors() << "---\n";
    }

    // One test calls this itself and TearDown then calls it again, so stop() has to report success
    // for a host that is already stopped.
    void stopHost() { EXPECT_TRUE(m_Host.stop()); }

    // Gives the command's output. The exit status is handed over only when asked for; most callers
    // judge by words in the text.
    std::string simctl(const std::string& args, int* status = nullptr) {
        std::string text;
        const int exitStatus = m_Host.simctl(args, &text);
        if (status) *status = exitStatus;
        return text;
    }

    // The first match, or 0 if there is none. The caller owns the returned reference; the iterator
    // is released here.
    io_service_t findService(const char* className = "MUVVESK") {
        io_iterator_t it = 0;
        EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(className), &it),
                  KERN_SUCCESS);
        io_service_t service = IOIteratorNext(it);
        EXPECT_EQ(IOObjectRelease(it), KERN_SUCCESS);
        return service;
    }

    // A connection to the interface with its events on this thread's loop.
    io_connect_t open(Events* events, uint64_t width = 32) {
        // Looked up once and kept for later opens, with TearDown releasing it. After a host
        // restart the kept name is dead, and the test must set it to 0 to force a new lookup.
        if (!m_Service) m_Service = findService();
        io_connect_t c = 0;
        EXPECT_EQ(IOServiceOpen(m_Service, mach_task_self(), 0, &c), KERN_SUCCESS);
        m_Connections.push_back(c);
        // The port and the thread id must be in place before the client registers: with the driver
        // ready, registering raises event 4 at once.
        EXPECT_EQ(IOConnectSetNotificationPort(c, 0, IONotificationPortGetMachPort(m_Port), 0), KERN_SUCCESS);
        events->thread = std::this_thread::get_id();
        ioctl::BUS_NOTIFICATION_CALLBACKS block{};
        // Function and refcon addresses travel as plain integers and come back to this process
        // with each event. They are filled in the same way for either width; only pointerWidth
        // differs.
        for (unsigned int n = 0; n < BUS_NOTIFICATION_COUNT; ++n)
            block.callbacks[n] = reinterpret_cast<uintptr_t>(kCallbacks[n]);
        block.refcon = reinterpret_cast<uintptr_t>(events);
        block.pointerWidth = width;
        EXPECT_EQ(structCall(c, kSelectorRegisterClient, &block, sizeof block, nullptr, 0, events), KERN_SUCCESS);
        return c;
    }

    // Returns the result instead of expecting success, so that tests can check failures too. The
    // size written back is dropped; tests that care about it call IOConnectCallStructMethod
    // themselves.
    static kern_return_t structCall(io_connect_t c, uint32_t selector, const void* in, size_t inSize,
                                    void* out, size_t outSize, Events* events = nullptr) {
        // Callbacks share this thread, so one that finds inCall set can only have run because the
        // call itself ran the loop. Only calls that are given events are watched this way.
        if (events) events->inCall = true;
        size_t size = outSize;
        kern_return_t r = IOConnectCallStructMethod(c, selector, in, inSize, out, out ? &size : nullptr);
        if (events) events->inCall = false;
        return r;
    }
    template <class T>
    static T get(io_connect_t c, uint32_t selector) {
        // Zeroed first, so that a failed call yields zeros besides its test failure and not stray
        // memory.
        T out{};
        EXPECT_EQ(structCall(c, selector, nullptr, 0, &out, sizeof out), KERN_SUCCESS) << selector;
        return out;
    }
    template <class T>
    static kern_return_t set(io_connect_t c, uint32_t selector, const T& in, Events* events = nullptr) {
        // The argument's type fixes the number of bytes sent: UInt32(2) sends 4, while a 64-bit
        // value would send 8.
        return structCall(c, selector, &in, sizeof in, nullptr, 0, events);
    }

    // Events after `from`, waiting until `count` of those (without event 5,
    // which the devices' clock notifications bring along) have come.
    static std::vector<int> busEventsAfter(Events& events, size_t from, size_t count) {
        // Rebuilt at each look. With seen {4, 5, 3, 5, 4} and from 1 it gives {3, 4}, which
        // satisfies a count of 2.
        auto since = [&] {
            std::vector<int> out;
            for (size_t i = from; i < events.seen.size(); ++i)
                if (events.seen[i] != BUS_NOTIFICATION_NOTIFICATIONS_WAITING) out.push_back(events.seen[i]);
            return out;
        };
        // The result is not checked here. On a timeout the shorter list goes back, and the
        // caller's comparison fails showing what did arrive; extra events show up in the same way.
        runUntil([&] { return since().size() >= count; });
        return since();
    }

    platform::host::testing::SimHostProcess m_Host;
    std::string m_Socket;
    IONotificationPortRef m_Port = nullptr;
    // A reference this fixture owns, or 0 when the next open() is to look the service up.
    io_service_t m_Service = 0;
    std::vector<io_connect_t> m_Connections;
};

TEST_F(ControlInterfaceE2E, AProgramReadsAndChangesTheBusAndSeesItsEvents) {
    io_service_t service = findService();
    ASSERT_NE(service, 0u);
    EXPECT_EQ(findService(), service);  // one service, one name while held
    IOObjectRelease(service);

    Events events;
    io_connect_t c = open(&events, 64);
    uint64_t version[2] = {};
    // In and out: the room offered in 64-bit values, then the number written.
    uint32_t count = 2;
    ASSERT_EQ(IOConnectCallScalarMethod(c, kSelectorVersion, nullptr, 0, version, &count), KERN_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(version[0], 0x83532252u);
    EXPECT_EQ(version[1], 4096u);

    // Registered while ready: event 4 comes at once, on this loop, later.
    // (The devices may still report their clocks with event 5 meanwhile.)
    EXPECT_TRUE(events.seen.empty());
    // Nothing has run the loop since open(), so the event can only be delivered from here on.
    ASSERT_TRUE(runUntil([&] { return !events.without(BUS_NOTIFICATION_NOTIFICATIONS_WAITING).empty(); }));
    // The whole list is compared, so a second ready event or a stray configuration change fails as
    // well.
    EXPECT_EQ(events.without(BUS_NOTIFICATION_NOTIFICATIONS_WAITING), std::vector<int>{BUS_NOTIFICATION_READY});

    auto config = get<ioctl::BUS_CONFIG>(c, kSelectorGetConfigInfo);
    EXPECT_EQ(config.deviceCount, 2u);
    EXPECT_EQ(config.rateIndex, 2u);
    // Two interfaces fill slots 0 and 1, so slot 2 is the first empty one and must carry the
    // marker.
    EXPECT_EQ(config.devices[2].guid64, kNoDeviceGuid);
    const uint64_t first = config.devices[0].guid64;
    // Either interface may take slot 0; the order in which they come up is not fixed.
    EXPECT_TRUE(first == 0x0a11ce0400000001ull || first == 0x0a11ce0400000002ull);

    // A nickname while ready: 5, 3, 4, 5, and the table keeps it.
    size_t mark = events.seen.size();
    ioctl::DEVICE_NICKNAME request{}, reply{};
    request.slotIndex = 0;
    std::strcpy(request.nickname, "Left rack");
    ASSERT_EQ(structCall(c, kSelectorSetNickName, &request, sizeof request, &reply, sizeof reply, &events),
              KERN_SUCCESS);
    EXPECT_EQ(reply.deviceCount, 2u);
    EXPECT_STREQ(reply.devices[0].nickname, "Left rack");
    // They were all queued before the answer: one pass delivers them. A
    // device's late clock report can only add a 5.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    // Only a holder for the events past the mark, so that without() can be used on them; no
    // callback ever writes to it.
    Events nicknameEvents;
    nicknameEvents.seen.assign(events.seen.begin() + mark, events.seen.end());
    EXPECT_EQ(nicknameEvents.without(5), (std::vector<int>{3, 4}));
    // With exactly 3 and 4 besides the 5s, four entries mean at least two 5s, and the next two
    // checks place them at the ends. {5, 3, 5, 4, 5} passes too, while {5, 3, 4} does not. It also
    // keeps front() and back() off an empty list.
    ASSERT_GE(nicknameEvents.seen.size(), 4u);
    EXPECT_EQ(nicknameEvents.seen.front(), 5);
    EXPECT_EQ(nicknameEvents.seen.back(), 5);
    auto table = get<ioctl::DEVICE_NICKNAME_TABLE>(c, kSelectorGetNicknameTable);
    bool found = false;
    // Searched by GUID, since an entry's place in this table need not be the device's slot.
    for (const auto& entry : table.entries)
        found = found || (entry.guid == reply.devices[0].guid64 && std::string(entry.nickname) == "Left rack");
    EXPECT_TRUE(found);

    // Operation mode: configuration changed, then ready after the restart.
    mark = events.seen.size();
    ASSERT_EQ(set(c, kSelectorSetOpMode, UInt32(2), &events), KERN_SUCCESS);
    EXPECT_EQ(busEventsAfter(events, mark, 2),
              (std::vector<int>{BUS_NOTIFICATION_CONFIG_CHANGED, BUS_NOTIFICATION_READY}));
    EXPECT_EQ(get<UInt32>(c, kSelectorGetOpMode), 2u);
    EXPECT_EQ(set(c, kSelectorSetOpMode, UInt32(4)), kIOReturnBadArgument);

    // Sample rate through the configuration record.
    mark = events.seen.size();
    // The record read earlier goes back whole with one field changed, so the other fields repeat
    // what the driver reported then.
    config.rateIndex = 4;
    ASSERT_EQ(set(c, kSelectorSetConfigInfo, config, &events), KERN_SUCCESS);
    EXPECT_EQ(busEventsAfter(events, mark, 2),
              (std::vector<int>{BUS_NOTIFICATION_CONFIG_CHANGED, BUS_NOTIFICATION_READY}));
    EXPECT_EQ(get<ioctl::BUS_CONFIG>(c, kSelectorGetConfigInfo).rateIndex, 4u);
    // The restart waits a bounded time for the master's lock, which a busy
    // machine may outrun: the device measures the new rate once it locks.
    ioctl::DEVICE_CLOCK clock{};
    UInt32 slot = 0;
    // Uses structCall and not get(), because get() would record a failure for each refused call,
    // and here an error only means to try again.
    EXPECT_TRUE(eventually([&] {
        return structCall(c, kSelectorGetCurrentClockParam, &slot, sizeof slot, &clock, sizeof clock) ==
                   KERN_SUCCESS &&
               clock.sampleRate == 96000u;
    })) << clock.sampleRate;
    EXPECT_EQ(clock.slotIndex, 0u);

    ioctl::DISABLED_DEVICES_TABLE disabled{};
    // A GUID of neither interface, put at index 3 with empty entries before it: reading it back at
    // the same index shows that the table is kept by position, not compacted.
    disabled.guids[3] = 0x1234;
    ASSERT_EQ(set(c, kSelectorSetDisabledDevicesTable, disabled), KERN_SUCCESS);
    EXPECT_EQ(get<ioctl::DISABLED_DEVICES_TABLE>(c, kSelectorGetDisabledDevicesTable).guids[3], 0x1234u);
    // Covers the calls that were given events: the registration, the nickname, the operation mode
    // and the configuration. The get() calls are not watched.
    EXPECT_FALSE(events.calledInsideACall);
}

TEST_F(ControlInterfaceE2E, EachClientKeepsItsOwnNotificationWords) {
    Events eventsA, eventsB;
    io_connect_t a = open(&eventsA);
    io_connect_t b = open(&eventsB);
    // Lets both registrations' first events pass, so that the mark below is taken after them.
    ASSERT_TRUE(runUntil([&] { return !eventsA.seen.empty() && !eventsB.seen.empty(); }));
    auto config = get<ioctl::BUS_CONFIG>(a, kSelectorGetConfigInfo);
    char guid[32];
    std::snprintf(guid, sizeof guid, "0x%016llx", (unsigned long long)config.devices[1].guid64);

    size_t mark = eventsA.seen.size();
    int status;
    simctl(std::string("notify ") + guid + " 0x00420000", &status);
    ASSERT_EQ(status, 0);
    // An event 5 may have come before the mark for a clock report, so only later ones count. One
    // may still be a clock's; the words read below settle what was sent.
    ASSERT_TRUE(runUntil([&] {
        for (size_t i = mark; i < eventsA.seen.size(); ++i)
            if (eventsA.seen[i] == BUS_NOTIFICATION_NOTIFICATIONS_WAITING) return true;
        return false;
    }));
    // The devices may still report their clocks (the low bits): only the
    // user bits sent here are looked at.
    auto sent = [](const ioctl::NOTIFICATION_QUADLETS& w, unsigned int slot) {
        return w.words[slot] & vesk::NOTIFY_USER_BITS;
    };
    // Reading takes the words away: the first read on a connection shows the bits, the next shows
    // 0. Both slots are therefore checked in this one copy, as a second read would find slot 1
    // empty.
    auto wordsA = get<ioctl::NOTIFICATION_QUADLETS>(a, kSelectorGetNotificationQuadlets);
    EXPECT_EQ(sent(wordsA, 1), 0x00420000u);
    EXPECT_EQ(sent(wordsA, 0), 0u);
    EXPECT_EQ(sent(get<ioctl::NOTIFICATION_QUADLETS>(a, kSelectorGetNotificationQuadlets), 1), 0u);
    // Read after the first client has already emptied its own words twice, so the bits seen here
    // come from a separate set.
    EXPECT_EQ(sent(get<ioctl::NOTIFICATION_QUADLETS>(b, kSelectorGetNotificationQuadlets), 1), 0x00420000u);
    EXPECT_EQ(sent(get<ioctl::NOTIFICATION_QUADLETS>(b, kSelectorGetNotificationQuadlets), 1), 0u);

    // The host lists both.
    std::string clients = simctl("clients");
    // Exactly two, because the connection waitIdle() used was closed before the test began.
    EXPECT_NE(clients.find("2 user clients (MUVVESKClient on MUVVESK, MUVVESKClient on MUVVESK)"),
              std::string::npos)
        << clients;
    EXPECT_NE(simctl("services").find("MUVVESK (MUVVESK), 2 user clients"), std::string::npos);
}

TEST_F(ControlInterfaceE2E, WrongSizesSlotsAndClosedConnectionsAnswerErrors) {
    Events events;
    io_connect_t c = open(&events);
    // Offering room for 3 values where the call gives 2 is refused, not cut down to 2.
    uint64_t scalars[3];
    uint32_t three = 3;
    EXPECT_EQ(IOConnectCallScalarMethod(c, kSelectorVersion, nullptr, 0, scalars, &three), kIOReturnBadArgument);
    ioctl::BUS_CONFIG config;
    size_t shortSize = sizeof config - 1;
    EXPECT_EQ(IOConnectCallStructMethod(c, kSelectorGetConfigInfo, nullptr, 0, &config, &shortSize),
              kIOReturnBadArgument);
    EXPECT_EQ(structCall(c, kSelectorCount, nullptr, 0, nullptr, 0), kIOReturnBadArgument);
    // Slot 5 is out of range and slot 4 is a valid slot with no interface in it, hence two
    // different errors; slot 0 is occupied.
    UInt32 slot = 5;
    uint64_t busId = 0;
    EXPECT_EQ(structCall(c, kSelectorGetBusControllerIdForDevice, &slot, 4, &busId, 8), kIOReturnBadArgument);
    slot = 4;
    EXPECT_EQ(structCall(c, kSelectorGetBusControllerIdForDevice, &slot, 4, &busId, 8), kIOReturnNoDevice);
    slot = 0;
    EXPECT_EQ(structCall(c, kSelectorGetBusControllerIdForDevice, &slot, 4, &busId, 8), KERN_SUCCESS);
    EXPECT_NE(busId, 0u);

    // A register read: the header comes back with the quadlets after it.
    UInt32 access[6] = {vesk::kRegisterAddressHigh, vesk::kRegisterAddressLow, 8, 0, 0, 0};
    UInt32 readBack[6] = {};
    size_t size = sizeof readBack;
    ASSERT_EQ(IOConnectCallStructMethod(c, kSelectorAsyncRead, access, 20, readBack, &size), KERN_SUCCESS);
    // 16 bytes of header and the 8 bytes asked for in access[2] make 24. The request itself is 20
    // bytes, five of the six words.
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(std::memcmp(access, readBack, 16), 0);
    // 12 bytes would need 16 + 12 = 28 in the answer, while size still offers 24 from the call
    // before.
    access[2] = 12;
    EXPECT_EQ(IOConnectCallStructMethod(c, kSelectorAsyncRead, access, 20, readBack, &size), kIOReturnBadArgument);

    // A failed call leaves the output alone.
    std::memset(&config, 0x5a, sizeof config);
    // One byte too many is refused just as one too few was above. The pattern then shows that
    // neither the record nor the size variable was written.
    size = sizeof config + 1;
    EXPECT_EQ(IOConnectCallStructMethod(c, kSelectorGetConfigInfo, nullptr, 0, &config, &size), kIOReturnBadArgument);
    EXPECT_EQ(size, sizeof config + 1);
    EXPECT_EQ(config.reserved0, 0x5a5a5a5au);

    ASSERT_EQ(IOServiceClose(c), KERN_SUCCESS);
    // The connection is already closed, so TearDown must not find it.
    m_Connections.clear();
    // A closed name gives this error while the host is still running; a host that is gone gives
    // kIOReturnNotResponding instead.
    EXPECT_EQ(structCall(c, kSelectorClearAudioErrorCount, nullptr, 0, nullptr, 0), MACH_SEND_INVALID_DEST);
    EXPECT_EQ(IOServiceClose(c), MACH_SEND_INVALID_DEST);
    EXPECT_EQ(IOObjectRelease(0x7fffffff), MACH_SEND_INVALID_DEST);
}

TEST_F(ControlInterfaceE2E, SharedMemoryIsSharedAndTheReadyFlagFollowsTheDriver) {
    Events events;
    io_connect_t c = open(&events);
    // Also makes sure that seen is not empty when back() is called on it further down.
    ASSERT_TRUE(runUntil([&] { return !events.seen.empty(); }));

    mach_vm_address_t ready = 0, midiA = 0, midiB = 0;
    mach_vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory(c, kMemoryTypeReadyFlag, mach_task_self(), &ready, &size, kIOMapAnywhere),
              KERN_SUCCESS);
    EXPECT_EQ(size, 4u);
    ASSERT_EQ(IOConnectMapMemory(c, kMemoryTypeMidi, mach_task_self(), &midiA, &size, kIOMapAnywhere),
              KERN_SUCCESS);
    // The mapping is used below as an array of DEVICE_MIDI_BUFFER, so a change to that layout or
    // to the number of rings shows up here.
    EXPECT_EQ(size, 1478400u);
    ASSERT_EQ(IOConnectMapMemory(c, kMemoryTypeMidi, mach_task_self(), &midiB, &size, kIOMapAnywhere),
              KERN_SUCCESS);
    // Different addresses make the check below meaningful: a write through one mapping that
    // appears through the other must have gone to shared memory.
    EXPECT_NE(midiA, midiB);
    mach_vm_size_t ignored;
    mach_vm_address_t none;
    EXPECT_EQ(IOConnectMapMemory(c, 2, mach_task_self(), &none, &ignored, kIOMapAnywhere), kIOReturnNoMemory);

    auto* ringA = reinterpret_cast<DEVICE_MIDI_BUFFER*>(midiA);
    auto* ringB = reinterpret_cast<DEVICE_MIDI_BUFFER*>(midiB);
    const unsigned int out = midiOutputRing(1, 3);
    ringA[out].bytes[0] = 0x90;
    ringA[out].writeIndex = 1;
    EXPECT_EQ(ringB[out].bytes[0], 0x90);
    EXPECT_EQ(ringB[out].writeIndex, 1u);

    auto flag = reinterpret_cast<const volatile UInt32*>(ready);
    EXPECT_EQ(*flag, 1u);
    // With no interface left the driver is ready, and a change request then
    // has no restart to end it: the flag stays 0 until an interface comes.
    for (const char* guid : {"0x0a11ce0400000001", "0x0a11ce0400000002"})
        ASSERT_NE(simctl(std::string("remove ") + guid).find("removed"), std::string::npos);
    // The loop runs between the questions, so the removals' events are collected while the count
    // falls to 0.
    ASSERT_TRUE(runUntil([&] { return get<ioctl::BUS_CONFIG>(c, kSelectorGetConfigInfo).deviceCount == 0; }));
    // The last removal's events came before that answer: removed, then ready.
    ASSERT_TRUE(runUntil([&] { return events.seen.back() == BUS_NOTIFICATION_READY; }));
    EXPECT_EQ(*flag, 1u);
    ASSERT_EQ(set(c, kSelectorSetOpMode, UInt32(1)), KERN_SUCCESS);
    // Read straight after the call with no wait: the flag must already be down when the request
    // returns.
    EXPECT_EQ(*flag, 0u);
    // Ready events from before the new interface must not satisfy the wait below.
    size_t mark = events.seen.size();
    ASSERT_NE(simctl("add").find("added"), std::string::npos);
    ASSERT_TRUE(runUntil([&] {
        for (size_t i = mark; i < events.seen.size(); ++i)
            if (events.seen[i] == BUS_NOTIFICATION_READY) return true;
        return false;
    }));
    // The new interface's own notifications may ask for one more restart.
    EXPECT_TRUE(runUntil([&] { return *flag == 1; }));
    EXPECT_EQ(IOConnectUnmapMemory(c, kMemoryTypeMidi, mach_task_self(), midiA), KERN_SUCCESS);
    // The address is no longer mapped, so a second unmapping is refused. The other mapping of the
    // same memory is unaffected and goes separately.
    EXPECT_EQ(IOConnectUnmapMemory(c, kMemoryTypeMidi, mach_task_self(), midiA), kIOReturnBadArgument);
    IOConnectUnmapMemory(c, kMemoryTypeMidi, mach_task_self(), midiB);
    IOConnectUnmapMemory(c, kMemoryTypeReadyFlag, mach_task_self(), ready);
}

// Shared with the callbacks through the refcon. The iterators are kept because releasing one ends
// its notifications.
struct Arrivals {
    size_t published = 0, terminated = 0;
    io_iterator_t publishIterator = 0, terminateIterator = 0;
};

// Counts what the iterator lists, letting go of each at once: a nub held
// past its termination keeps the driver from removing its device.
size_t drain(io_iterator_t iterator) {
    // Reading until IOIteratorNext gives 0 also arms the notification again. A callback that
    // stopped earlier would get no further calls.
    size_t n = 0;
    while (io_service_t s = IOIteratorNext(iterator)) {
        IOObjectRelease(s);
        ++n;
    }
    return n;
}

TEST_F(ControlInterfaceE2E, PublishAndTerminateNotificationsFollowTheInterfaces) {
    Arrivals arrivals;
    // Without captures the lambda converts to the C function pointer IOKit takes, so its state has
    // to come through the refcon.
    auto onPublish = [](void* refcon, io_iterator_t it) { static_cast<Arrivals*>(refcon)->published += drain(it); };
    auto onTerminate = [](void* refcon, io_iterator_t it) {
        static_cast<Arrivals*>(refcon)->terminated += drain(it);
    };
    // The call consumes the matching dictionary, so each registration builds a new one.
    ASSERT_EQ(IOServiceAddMatchingNotification(m_Port, kIOFirstPublishNotification,
                                               IOServiceMatching("MUVVESKAudio"), onPublish, &arrivals,
                                               &arrivals.publishIterator),
              KERN_SUCCESS);
    ASSERT_EQ(IOServiceAddMatchingNotification(m_Port, kIOTerminatedNotification,
                                               IOServiceMatching("MUVVESKAudio"), onTerminate,
                                               &arrivals, &arrivals.terminateIterator),
              KERN_SUCCESS);
    // Reading the iterators to their end arms them; the first lists what is there.
    EXPECT_EQ(drain(arrivals.publishIterator), 2u);
    EXPECT_EQ(drain(arrivals.terminateIterator), 0u);

    ASSERT_NE(simctl("add").find("added"), std::string::npos);
    ASSERT_TRUE(runUntil([&] { return arrivals.published == 1; }));
    ASSERT_NE(simctl("remove 0x0a11ce0400000002").find("removed"), std::string::npos);
    // Waited for one at a time, so each removal is tied to its own notification.
    ASSERT_TRUE(runUntil([&] { return arrivals.terminated == 1; }));
    ASSERT_NE(simctl("remove 0x0a11ce0400000003").find("removed"), std::string::npos);
    ASSERT_TRUE(runUntil([&] { return arrivals.terminated == 2; }));
    EXPECT_EQ(arrivals.published, 1u);

    EXPECT_EQ(IOObjectRelease(arrivals.publishIterator), KERN_SUCCESS);
    EXPECT_EQ(IOObjectRelease(arrivals.terminateIterator), KERN_SUCCESS);
    EXPECT_EQ(IOObjectRelease(arrivals.terminateIterator), MACH_SEND_INVALID_DEST);
    // Released: the last interface goes without a word. Its termination
    // would be queued before the host lists it gone, so one more call and
    // one pass of the loop would show it.
    ASSERT_NE(simctl("remove 0x0a11ce0400000001").find("removed"), std::string::npos);
    // Uses eventually() and not runUntil(): the loop must stay still here, so that a notification
    // sent by mistake remains queued for the single pass below.
    ASSERT_TRUE(eventually([&] { return simctl("services").find("MUVVESKAudio") == std::string::npos; }));
    io_iterator_t unused;
    EXPECT_EQ(IOServiceAddMatchingNotification(m_Port, "IOServiceMatched", IOServiceMatching("MUVVESK"),
                                               onPublish, &arrivals, &unused),
              kIOReturnUnsupported);
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    // Still 2 although a third interface has gone, since its iterator was released before the
    // removal.
    EXPECT_EQ(arrivals.terminated, 2u);
}

TEST_F(ControlInterfaceE2E, AProgramThatSendsGarbageOrVanishesMidCallHarmsNoOther) {
    using platform::simhost::FrameKind;
    using platform::simhost::PayloadWriter;
    Events events;
    // The well-behaved program of this test: its connection stays open throughout and is used
    // again at the end.
    io_connect_t c = open(&events);
    ASSERT_TRUE(runUntil([&] { return !events.seen.empty(); }));

    {
        // Malformed payloads get a clear error, and the program goes on.
        platform::host::testing::RawHostClient raw(m_Socket);
        // Three bytes are not even one 32-bit field.
        EXPECT_EQ(raw.ask(FrameKind::IOKitCallMethod, {1, 2, 3}), kIOReturnBadArgument);
        EXPECT_EQ(raw.ask(FrameKind::IOKitIteratorNext, PayloadWriter().u32(12345).take()),
                  platform::simhost::kStatusInvalidName);
        EXPECT_EQ(raw.ask(FrameKind::IOKitHello, PayloadWriter().u32(0).take()), kIOReturnBadArgument);
        uint32_t iterator = 0, service = 0, connection = 0;
        ASSERT_EQ(raw.ask(FrameKind::IOKitGetMatchingServices,
                          PayloadWriter().matching({{"IOProviderClass", "MUVVESK"}}).take(), &iterator),
                  0);
        ASSERT_EQ(raw.ask(FrameKind::IOKitIteratorNext, PayloadWriter().u32(iterator).take(), &service), 0);
        // An iterator's name where a service's belongs: the name exists but is of the wrong kind,
        // so the error differs from that for the unknown name above.
        EXPECT_EQ(raw.ask(FrameKind::IOKitServiceOpen, PayloadWriter().u32(iterator).u32(0).take()),
                  kIOReturnBadArgument);
        // Succeeds on the same link after all the refusals, which shows that errors in a payload
        // do not end it.
        ASSERT_EQ(raw.ask(FrameKind::IOKitServiceOpen, PayloadWriter().u32(service).u32(0).take(), &connection), 0);
        // Room for a structure larger than any call may carry.
        EXPECT_EQ(raw.ask(FrameKind::IOKitCallMethod,
                          PayloadWriter().u32(connection).u32(4).u64s(nullptr, 0).bytes(nullptr, 0)
                              .u32(0).u32((1u << 20) + 4).take()),
                  kIOReturnMessageTooLarge);
        // Then it asks for the clock status and is gone before the answer.
        uint32_t slot = 0;
        // Sent without reading a reply; the client goes out of scope right after, with the call
        // still under way.
        ASSERT_TRUE(raw.send(FrameKind::IOKitCallMethod,
                             PayloadWriter().u32(connection).u32(14).u64s(nullptr, 0).bytes(&slot, 4)
                                 .u32(0).u32(sizeof(ioctl::DEVICE_CLOCK)).take()));
    }
    {
        // A frame of a kind nobody speaks ends that connection only.
        platform::host::testing::RawHostClient raw(m_Socket);
        raw.send(static_cast<FrameKind>(999), {});
        platform::simhost::Frame f;
        // No frame comes back at all, not even one with an error, unlike the malformed payloads
        // above.
        EXPECT_FALSE(raw.reply(&f));
    }
    // The vanished program's user client is closed; ours works on.
    ASSERT_TRUE(eventually(
        [&] { return simctl("services").find("MUVVESK (MUVVESK), 1 user clients") != std::string::npos; }));
    EXPECT_EQ(get<ioctl::BUS_CONFIG>(c, kSelectorGetConfigInfo).deviceCount, 2u);
    size_t mark = events.seen.size();
    // Exercises the whole path once more: the call, the restart and both events on the connection
    // that stayed open.
    ASSERT_EQ(set(c, kSelectorSetOpMode, UInt32(0)), KERN_SUCCESS);
    EXPECT_EQ(busEventsAfter(events, mark, 2),
              (std::vector<int>{BUS_NOTIFICATION_CONFIG_CHANGED, BUS_NOTIFICATION_READY}));
}

// As a Mac program sees its driver unloaded and loaded again: the host
// killed, every service it had terminates and calls on its connections
// fail; started again, its services are published to the program, which
// made no call meanwhile, and its port and notifications serve on.
TEST_F(ControlInterfaceE2E, AHostKilledAndStartedAgainEndsItsServicesAndPublishesTheNewOnes) {
    // published counts services, terminations counts callback calls, so a needless second call
    // would show even if its iterator were empty.
    struct Watched {
        size_t published = 0, terminations = 0;
    } watched;
    auto onPublish = [](void* refcon, io_iterator_t it) { static_cast<Watched*>(refcon)->published += drain(it); };
    auto onTerminate = [](void* refcon, io_iterator_t it) {
        drain(it);
        static_cast<Watched*>(refcon)->terminations++;
    };
    io_iterator_t publish = 0, terminate = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(m_Port, kIOFirstPublishNotification, IOServiceMatching("MUVVESK"),
                                               onPublish, &watched, &publish),
              KERN_SUCCESS);
    ASSERT_EQ(IOServiceAddMatchingNotification(m_Port, kIOTerminatedNotification, IOServiceMatching("MUVVESK"),
                                               onTerminate, &watched, &terminate),
              KERN_SUCCESS);
    // The service already running is taken here and not counted, so published equals the number of
    // restarts.
    EXPECT_EQ(drain(publish), 1u);
    EXPECT_EQ(drain(terminate), 0u);
    Events before;
    // Never reopened, so that both rounds can try a name from the first host.
    const io_connect_t old = open(&before);
    // Outside the loop because the first round's connection stays registered with its refcon while
    // the second round runs the run loop.
    Events after[2];  // each round's connection, alive to the end

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(m_Host.kill());
        ASSERT_TRUE(runUntil([&] { return watched.terminations == size_t(round); }));
        uint64_t version[2];
        uint32_t count = 2;
        // In the second round this name is already stale, yet the answer is the same: with no host
        // there is nothing to look the name up in.
        EXPECT_EQ(IOConnectCallScalarMethod(old, kSelectorVersion, nullptr, 0, version, &count),
                  kIOReturnNotResponding);

        ASSERT_TRUE(m_Host.start({"-n", "2"}));
        // The program only runs its loop here; the new service has to be announced without any
        // call from it.
        ASSERT_TRUE(runUntil([&] { return watched.published == size_t(round); }));
        EXPECT_EQ(watched.terminations, size_t(round));
        // A name of the ended link names nothing on the new one.
        EXPECT_EQ(IOConnectCallScalarMethod(old, kSelectorVersion, nullptr, 0, version, &count),
                  MACH_SEND_INVALID_DEST);
        waitIdle();
        // The kept name belongs to the ended link, so the release's result is ignored. Zero makes
        // open() look up the new service.
        IOObjectRelease(m_Service);
        m_Service = 0;
        Events& events = after[round - 1];
        open(&events);
        // Searched for anywhere in the list, as clock reports may come first. The list is new in
        // each round and needs no mark.
        ASSERT_TRUE(runUntil([&] {
            return std::find(events.seen.begin(), events.seen.end(), BUS_NOTIFICATION_READY) != events.seen.end();
        }));
        // Connections of earlier rounds ended with their host, so the new one knows only this
        // round's.
        EXPECT_NE(simctl("clients").find("1 user clients"), std::string::npos) << simctl("clients");
    }
    // Unlike service and connection names, the notification iterators stay valid across both
    // restarts.
    EXPECT_EQ(IOObjectRelease(publish), KERN_SUCCESS);
    EXPECT_EQ(IOObjectRelease(terminate), KERN_SUCCESS);
}

TEST_F(ControlInterfaceE2E, AHostThatIsGoneAnswersNotResponding) {
    Events events;
    io_connect_t c = open(&events);
    stopHost();
    uint64_t version[2];
    uint32_t count = 2;
    EXPECT_EQ(IOConnectCallScalarMethod(c, kSelectorVersion, nullptr, 0, version, &count), kIOReturnNotResponding);
    // Even closing fails, as it too is a request to the host.
    EXPECT_EQ(IOServiceClose(c), kIOReturnNotResponding);
    m_Connections.clear();
    io_iterator_t it;
    // Called directly because findService() expects success. The error does not depend on an old
    // name: a fresh lookup fails as well.
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("MUVVESK"), &it),
              kIOReturnNotResponding);
}

}  // namespace
