// The FireWire device interface from programs of the machine, as the
// library reaches an interface's registers: user-space IOKit and the
// FireWire library across the socket of a muvx-simhost in a fresh machine
// root, with the driver running and muvx-simctl as a second program.
#include "DeviceHold.h"
#include "Eventually.h"
#include "RawHostClient.h"
#include "SimHostProcess.h"
#include "SimHostProtocol.h"
#include "VeskControl.h"
#include "VeskDeviceFile.h"
#include "VeskRegisterImage.h"
#include "VeskRegisters.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/firewire/IOFireWireLib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <endian.h>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace ytar::vesk;
using platform::testing::eventually;
namespace simhost = platform::simhost;

// These must match the GUIDs the host gives to its two numbered interfaces and, for kWide, the one
// in wide.json; device() finds nothing otherwise.
constexpr uint64_t kFirst = 0x0A11CE0400000001ull;
constexpr uint64_t kSecond = 0x0A11CE0400000002ull;
constexpr uint64_t kWide = 0x0A11CE0400000010ull;  // no driver claims it
const std::string kWideFile = MUVX_HOST_TEST_DATA "/wide.json";

// Takes a byte offset into the register space. Values from the section table count quadlets and
// must be multiplied by 4 first.
FWAddress registerAddress(uint32_t offset) {
    return FWAddress(vesk::kRegisterAddressHigh, vesk::kRegisterAddressLow + offset);
}

class FireWireDeviceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("MUVX_SIMHOST_SOCKET", m_Host.socket().c_str(), 1);
        ASSERT_TRUE(m_Host.start({"-n", "2", "-d", kWideFile}));
        // Three interfaces are plugged in but the driver claims two, so its count settles at 2.
        // While the service is not there yet, deviceCount() gives 0 and the wait goes on.
        ASSERT_TRUE(eventually([&] { return deviceCount() == 2; }));
    }
    // The test's connections and the holding program go before the host is stopped, while there is
    // still a host to answer the closes.
    void TearDown() override {
        for (IOFireWireLibDeviceRef d : m_Devices) {
            (*d)->Close(d);
            (*d)->Release(d);
        }
        if (m_Driver) IOServiceClose(m_Driver);
        // The check matters beyond tidiness: kill() with the pid -1 would signal every process
        // this user may signal.
        if (m_Holder > 0) {
            kill(m_Holder, SIGKILL);
            waitpid(m_Holder, nullptr, 0);
        }
        EXPECT_TRUE(m_Host.stop());
        // Printed here because the error file lies in the machine root, which m_Host's destructor
        // removes.
        if (HasFailure()) std::cerr << "--- muvx-simhost's stderr\n" << m_Host.errors() << "---\n";
    }

    // Gives the output whatever the exit status, so callers judge by the text.
    std::string simctl(const std::string& args) {
        std::string out;
        m_Host.simctl(args, &out);
        return out;
    }

    // The device interface of the interface with that GUID, closed, once
    // the interface is published.
    IOFireWireLibDeviceRef device(uint64_t guid) {
        IOFireWireLibDeviceRef d = nullptr;
        // The wait is needed because SetUp waits only for the driver's list. The result is nullptr
        // when the interface does not turn up in time. What is returned belongs to m_Devices and
        // is closed and released in TearDown, so tests must not release it.
        if (eventually([&] { return (d = platform::host::deviceInterface(guid)) != nullptr; }))
            m_Devices.push_back(d);
        return d;
    }

    // bytes is taken by value because Read gets its address and may write the transferred length
    // there; the caller's variable stays as it was. The defaults let a read go on across bus
    // resets.
    static IOReturn read(IOFireWireLibDeviceRef d, uint32_t offset, void* data, UInt32 bytes,
                         Boolean failOnReset = kFWDontFailOnReset, UInt32 generation = 0) {
        const FWAddress at = registerAddress(offset);
        return (*d)->Read(d, (*d)->GetDevice(d), &at, data, &bytes, failOnReset, generation);
    }
    // Quadlets at a register offset, in host order.
    static std::vector<uint32_t> quadlets(IOFireWireLibDeviceRef d, uint32_t offset, size_t n) {
        // Starts as zeros, so after a failed read the caller still gets n values to index, with
        // the failure already recorded.
        std::vector<uint32_t> q(n);
        EXPECT_EQ(read(d, offset, q.data(), UInt32(4 * n)), kIOReturnSuccess);
        // Registers travel in big-endian bus order.
        for (uint32_t& v : q) v = be32toh(v);
        return q;
    }

    // The driver's side: its control client, and the device list it keeps.
    io_connect_t driver() {
        // Opened once and kept for the whole test. While no service is published the function
        // returns 0 and keeps nothing, so a later call tries again.
        if (m_Driver) return m_Driver;
        io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("MUVVESK"));
        if (!service) return 0;
        IOServiceOpen(service, mach_task_self(), 0, &m_Driver);
        IOObjectRelease(service);
        return m_Driver;
    }
    uint32_t deviceCount() {
        ioctl::BUS_CONFIG config{};
        size_t size = sizeof config;
        io_connect_t c = driver();
        // A failed call counts as no devices, which suits polling but hides the reason.
        if (!c || IOConnectCallStructMethod(c, kSelectorGetConfigInfo, nullptr, 0, &config, &size) != KERN_SUCCESS)
            return 0;
        return config.deviceCount;
    }
    // The nickname as the driver reads it from the device's registers.
    std::string driverReadsNickname(uint64_t guid) {
        ioctl::BUS_CONFIG config{};
        size_t size = sizeof config;
        EXPECT_EQ(IOConnectCallStructMethod(driver(), 3, nullptr, 0, &config, &size), KERN_SUCCESS);
        // One past the last valid slot: it stays if the GUID is not in the driver's list, so that
        // the request names no real device.
        uint32_t slot = kMaxDevices;
        for (const DEVICE_INFO& info : config.devices)
            if (info.guid64 == guid) slot = info.idx;
        // The global section is taken to start at quadlet 10, that is byte 40. The test that
        // writes the nickname gets its address from sections[0] instead, so the two must agree for
        // the name to be found.
        UInt32 request[5] = {vesk::kRegisterAddressHigh,
                             vesk::kRegisterAddressLow + 4 * 10 + vesk::GLOBAL_NICKNAME,
                             vesk::GLOBAL_NICKNAME_SIZE, slot, 0};
        // The answer carries four quadlets ahead of the data, hence reply + 4 for the text.
        UInt32 reply[4 + vesk::GLOBAL_NICKNAME_SIZE / 4] = {};
        size = sizeof reply;
        EXPECT_EQ(IOConnectCallStructMethod(driver(), 18, request, sizeof request, reply, &size),
                  KERN_SUCCESS);
        std::string text;
        // Ends at the first zero character or at the field's size, so a name that fills the field
        // needs no terminator.
        for (size_t i = 0; i < vesk::GLOBAL_NICKNAME_SIZE && vesk::textChar(reply + 4, i); ++i)
            text += vesk::textChar(reply + 4, i);
        return text;
    }

    // muvx-simctl holding the device, as another program.
    void holdElsewhere(uint64_t guid) {
        char hex[24];
        // 0x and 16 digits with leading zeros, the form in which the status text is searched
        // below; with the terminator that takes 19 of the 24 bytes.
        std::snprintf(hex, sizeof hex, "0x%016llx", (unsigned long long)guid);
        m_Holder = fork();
        if (m_Holder == 0) {
            std::freopen("/dev/null", "w", stdout);
            execl(MUVX_SIMCTL, MUVX_SIMCTL, "--machine-root", m_Host.root().c_str(), "hold", hex,
                  static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit leaves without running the exit handlers or
            // flushing the output the child inherited from the test program.
            _exit(127);
        }
        ASSERT_GT(m_Holder, 0);
        // The child needs time to start and open the device. Without this wait the test could open
        // it first and the roles would be swapped.
        ASSERT_TRUE(eventually([&] {
            return simctl("status").find(std::string(hex) + " held by muvx-simctl") != std::string::npos;
        }));
    }

    platform::host::testing::SimHostProcess m_Host;
    std::vector<IOFireWireLibDeviceRef> m_Devices;
    io_connect_t m_Driver = 0;
    // Set back to -1 by a test that reaps the holder itself, so TearDown does not signal a pid the
    // system may have given to another process.
    pid_t m_Holder = -1;
};

TEST_F(FireWireDeviceE2E, AProgramReadsTheSectionTableAndWritesTheNicknameTheDriverSees) {
    // The library's way in: a matching dictionary with the GUID as a number.
    CFMutableDictionaryRef matching = IOServiceMatching("IOFireWireDevice");
    // CFNumber has no unsigned 64-bit type, so the GUID goes in as signed with the same bits.
    const SInt64 guid = SInt64(kSecond);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &guid);
    ASSERT_NE(number, nullptr);
    CFDictionaryAddValue(matching, CFSTR("GUID"), number);
    // The dictionary keeps a reference of its own. The dictionary itself is not released here,
    // because IOServiceGetMatchingService uses up the reference to it.
    CFRelease(number);
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, matching);
    ASSERT_NE(service, 0u);
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score = -1;
    ASSERT_EQ(IOCreatePlugInInterfaceForService(service, kIOFireWireLibTypeID, kIOCFPlugInInterfaceID,
                                                &plugIn, &score),
              KERN_SUCCESS);
    IOFireWireLibDeviceRef d = nullptr;
    // QueryInterface hands out a separate reference, so the device interface lives on when the
    // plug-in is destroyed next.
    EXPECT_EQ((*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOFireWireDeviceInterfaceID_v8),
                                        reinterpret_cast<LPVOID*>(&d)),
              S_OK);
    EXPECT_EQ(IODestroyPlugInInterface(plugIn), KERN_SUCCESS);
    ASSERT_NE(d, nullptr);
    // Stored before any further check, so TearDown cleans up even if an assertion below ends the
    // test.
    m_Devices.push_back(d);
    EXPECT_EQ((*d)->GetDevice(d), service);
    // The interface holds the service of its own.
    EXPECT_EQ(IOObjectRelease(service), KERN_SUCCESS);

    uint32_t table[6];
    // Must come before Open: it shows that a device that is not open refuses reads.
    EXPECT_EQ(read(d, 0, table, sizeof table), kIOReturnNotOpen);
    ASSERT_EQ((*d)->Open(d), kIOReturnSuccess);
    const auto sections = quadlets(d, vesk::SECTION_OFFSETS, 6);
    // The table holds offset and size pairs in quadlets while the layout counts bytes, hence the
    // divisions by 4. The transmit section's size is the distance to the receive section, and the
    // receive section's is what remains up to the end.
    const platform::sim::VeskLayout layout =
        platform::sim::VeskLayout::of(platform::sim::defaultVeskConfig(2));
    EXPECT_EQ(sections, (std::vector<uint32_t>{layout.globalBase / 4, layout.globalBytes / 4,
                                               layout.txBase / 4, (layout.rxBase - layout.txBase) / 4,
                                               layout.rxBase / 4, (layout.totalBytes - layout.rxBase) / 4}));

    // The nickname goes out as host-order quadlets turned to bus order.
    const std::string name = "AB stage left";
    // Zero-filled, so the 13 characters are followed by a zero, where driverReadsNickname() stops.
    uint32_t nickname[vesk::GLOBAL_NICKNAME_SIZE / 4] = {};
    for (size_t i = 0; i < name.size(); ++i) vesk::setTextChar(nickname, i, name[i]);
    // The first character sits in the lowest byte of a host-order quadlet: A and B give 0x4241.
    EXPECT_EQ(nickname[0] & 0xFFFF, uint32_t('B') << 8 | 'A');
    for (uint32_t& q : nickname) q = htobe32(q);
    UInt32 bytes = sizeof nickname;
    const FWAddress at = registerAddress(4 * sections[0] + vesk::GLOBAL_NICKNAME);
    ASSERT_EQ((*d)->Write(d, (*d)->GetDevice(d), &at, nickname, &bytes, kFWDontFailOnReset, 0),
              kIOReturnSuccess);
    EXPECT_EQ(driverReadsNickname(kSecond), name);
    // The other interface keeps its name, so the write reached only the device it was addressed
    // to.
    EXPECT_EQ(driverReadsNickname(kFirst), "MUV X 16");
}

TEST_F(FireWireDeviceE2E, ASecondProgramIsRefusedWhileTheFirstHoldsTheDeviceUntilItIsKilled) {
    // The other program must have its hold before this one tries to open the device.
    holdElsewhere(kFirst);
    IOFireWireLibDeviceRef first = device(kFirst);
    IOFireWireLibDeviceRef second = device(kSecond);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->Open(first), kIOReturnExclusiveAccess);
    EXPECT_EQ((*second)->Open(second), kIOReturnSuccess);  // one device at a time

    // SIGKILL leaves the holder no chance to close the device, so the host has to end the hold by
    // itself.
    kill(m_Holder, SIGKILL);
    waitpid(m_Holder, nullptr, 0);
    m_Holder = -1;
    // Retried, because the host may notice the dead program only after waitpid has returned.
    EXPECT_TRUE(eventually([&] { return (*first)->Open(first) == kIOReturnSuccess; }));
    EXPECT_EQ(simctl("status").find("muvx-simctl"), std::string::npos);
}

TEST_F(FireWireDeviceE2E, ReadsGoOnThroughBusResetsUnlessTheyFailOnReset) {
    IOFireWireLibDeviceRef d = device(kFirst);
    ASSERT_TRUE(d);
    ASSERT_EQ((*d)->Open(d), kIOReturnSuccess);
    const auto sections = quadlets(d, vesk::SECTION_OFFSETS, 6);
    std::atomic<bool> resetting{true};
    // Ten runs of muvx-simctl on a second thread, so that resets fall between and during the reads
    // of this one.
    std::thread resets([&] {
        for (int i = 0; i < 10; ++i) simctl("reset");
        resetting = false;
    });
    size_t reads = 0;
    bool same = true;
    // Goes on until the resets are over and at least 100 reads were made, and stops at the first
    // table that differs.
    for (; same && (resetting || reads < 100); ++reads)
        same = quadlets(d, vesk::SECTION_OFFSETS, 6) == sections;
    // Joined before anything can leave the test: destroying a joinable std::thread ends the whole
    // program.
    resets.join();
    EXPECT_TRUE(same) << "read " << reads;
    uint32_t word;
    // Generation 0 has long gone: a read that fails on reset fails.
    EXPECT_EQ(read(d, 0, &word, 4, kFWFailOnReset, 0), IOReturn(kIOFireWireBusReset));
}

TEST_F(FireWireDeviceE2E, AReadAfterTheInterfaceIsUnpluggedFails) {
    IOFireWireLibDeviceRef d = device(kFirst);
    ASSERT_TRUE(d);
    ASSERT_EQ((*d)->Open(d), kIOReturnSuccess);
    uint32_t word;
    // Shows that the same read works beforehand, so the failure below comes from the removal.
    ASSERT_EQ(read(d, 0, &word, 4), kIOReturnSuccess);
    ASSERT_NE(simctl("remove 0x0a11ce0400000001").find("removed"), std::string::npos);
    // Checked without a wait: once muvx-simctl has reported the removal, reads must fail. The
    // service going away gets a wait further down.
    EXPECT_EQ(read(d, 0, &word, 4), kIOReturnNoDevice);
    (*d)->Close(d);
    EXPECT_TRUE(eventually([] { return platform::host::deviceInterface(kFirst) == nullptr; }));
}

TEST_F(FireWireDeviceE2E, BigBlocksArriveWholeAndInOrder) {
    IOFireWireLibDeviceRef d = device(kWide);
    ASSERT_TRUE(d);
    ASSERT_EQ((*d)->Open(d), kIOReturnSuccess);
    // The expected bytes come from the same device file, loaded in this process, and not from a
    // second read through the host.
    const platform::sim::VeskRegisterImage image(platform::sim::loadDeviceFile(kWideFile));
    // Guards the comparison below, which would run past the end of expected if the image were
    // smaller than the 16 KiB block.
    ASSERT_GE(image.size(), 16u * 1024);
    std::vector<uint8_t> expected(image.size());
    image.read(0, expected.data(), image.size());
    // The first block is large and starts at 0; the second covers bytes 1000 to 4999, so a host
    // that ignored the offset would be caught.
    for (auto [offset, length] : {std::pair<uint32_t, uint32_t>{0, 16 * 1024}, {1000, 4000}}) {
        std::vector<uint8_t> block(length);
        ASSERT_EQ(read(d, offset, block.data(), length), kIOReturnSuccess) << length;
        EXPECT_TRUE(std::equal(block.begin(), block.end(), expected.begin() + offset)) << length;
    }
    // A block must fit one device-interface call.
    std::vector<uint8_t> huge(simhost::kMaxFireWireBlock + 4);
    // Over the limit by one quadlet, so the length stays a multiple of 4 and size is the reason
    // for the refusal.
    EXPECT_EQ(read(d, 0, huge.data(), UInt32(huge.size())), kIOReturnBadArgument);
}

TEST_F(FireWireDeviceE2E, BadFramesAreRefusedAndTheHostServesTheOthers) {
    using K = simhost::FrameKind;
    using W = simhost::PayloadWriter;
    // Stands for the well-behaved program, whose device must still answer at the end.
    IOFireWireLibDeviceRef d = device(kFirst);
    ASSERT_TRUE(d);
    ASSERT_EQ((*d)->Open(d), kIOReturnSuccess);

    platform::host::testing::RawHostClient raw(m_Host.socket());
    W hello;
    hello.u32(1);
    ASSERT_EQ(raw.ask(K::IOKitHello, hello.take()), 0);
    W byGuid;
    // Asks for the second interface, since d already holds the first one open.
    byGuid.matching({{"IOProviderClass", std::string("IOFireWireDevice")},
                     {"GUID", simhost::MatchingNumber{kSecond, 64}}});
    // Names of three kinds, an iterator, a service and an open device, kept so that the cases can
    // use each where another kind belongs.
    uint32_t services = 0, service = 0, opened = 0;
    ASSERT_EQ(raw.ask(K::IOKitGetMatchingServices, byGuid.take(), &services), 0);
    W next;
    next.u32(services);
    ASSERT_EQ(raw.ask(K::IOKitIteratorNext, next.take(), &service), 0);
    W open;
    open.u32(service);
    ASSERT_EQ(raw.ask(K::FireWireDeviceOpen, open.take(), &opened), 0);

    struct Case {
        const char* what;
        K kind;
        W payload;
        int32_t status;
    };
    // Builds a complete read request of six quadlets, so a case differs from a good request in
    // just the argument it spoils.
    auto readOf = [](uint32_t device, uint32_t high, uint32_t length, uint32_t failOnReset) {
        W w;
        w.u32(device).u32(high).u32(vesk::kRegisterAddressLow).u32(length).u32(failOnReset).u32(0);
        return w;
    };
    W shortRead, writeLongerThanSent, oddBits, openOfIterator, closeOfService;
    // Two of the six fields a read needs.
    shortRead.u32(opened).u32(0xFFFF);
    // Announces 64 bytes but carries a single quadlet, 4 bytes.
    writeLongerThanSent.u32(opened).u32(0xFFFF).u32(vesk::kRegisterAddressLow).u32(64).u32(7);
    oddBits.matching({{"GUID", simhost::MatchingNumber{1, 12}}});
    openOfIterator.u32(services);
    closeOfService.u32(service);
    // A name nobody was given, 999, gets its own status; a valid name of the wrong kind is a bad
    // argument. 0x10000 needs 17 bits where the upper address part has 16. The last row is a good
    // read, which shows that the refusals before it left the connection and the open device
    // usable, so it must stay last.
    Case cases[] = {
        {"a name that stands for nothing", K::FireWireDeviceRead, readOf(999, 0xFFFF, 4, 0),
         simhost::kStatusInvalidName},
        {"a read cut short", K::FireWireDeviceRead, std::move(shortRead), kIOReturnBadArgument},
        {"an address above 48 bits", K::FireWireDeviceRead, readOf(opened, 0x10000, 4, 0),
         kIOReturnBadArgument},
        {"fail on reset neither 0 nor 1", K::FireWireDeviceRead, readOf(opened, 0xFFFF, 4, 2),
         kIOReturnBadArgument},
        {"a block over the limit", K::FireWireDeviceRead,
         readOf(opened, 0xFFFF, simhost::kMaxFireWireBlock + 1, 0), kIOReturnBadArgument},
        {"a write whose bytes are not there", K::FireWireDeviceWrite, std::move(writeLongerThanSent),
         kIOReturnBadArgument},
        {"a matching number of 12 bits", K::IOKitGetMatchingServices, std::move(oddBits),
         kIOReturnBadArgument},
        {"an open of an iterator", K::FireWireDeviceOpen, std::move(openOfIterator),
         kIOReturnBadArgument},
        {"a read through a service name", K::FireWireDeviceRead, readOf(service, 0xFFFF, 4, 0),
         kIOReturnBadArgument},
        {"a close of a service name", K::FireWireDeviceClose, std::move(closeOfService),
         kIOReturnBadArgument},
        {"a read of the open device", K::FireWireDeviceRead, readOf(opened, 0xFFFF, 4, 0), 0},
    };
    // take() uses up the payload, hence the reference that is not const.
    for (Case& c : cases) EXPECT_EQ(raw.ask(c.kind, c.payload.take()), c.status) << c.what;

    // Garbage ends the raw program; the others go on.
    const char junk[] = "\xff\xff\xff\x7f not a frame";
    ::send(raw.fd(), junk, sizeof junk, MSG_NOSIGNAL);
    uint32_t word;
    EXPECT_EQ(read(d, 0, &word, 4), kIOReturnSuccess);
    IOFireWireLibDeviceRef second = device(kSecond);
    ASSERT_TRUE(second);
    // raw still has its end of the socket open, so the second device comes free only if the host
    // itself dropped that client after the junk. The retry gives it time to do so.
    EXPECT_TRUE(eventually([&] { return (*second)->Open(second) == kIOReturnSuccess; }));
}

}  // namespace
