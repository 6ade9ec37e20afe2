// What programs see of the host's services and calls when a test steers
// them: the driver's service held back, published and terminated at run
// time, a second one, and a fault plan for user-client calls.
#include "DriverIdle.h"
#include "NotificationPorts.h"
#include "SimHostProcess.h"
#include "SimHostProtocol.h"

#include <IOKit/IOKitLib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::host::testing::eventually;
using platform::host::testing::SimHostProcess;
using platform::user::NotificationPorts;

// What the notifications brought, from the loop's thread. (The host's
// command and the loop meet through another process, which a race
// detector cannot see: hence the lock.)
struct Seen {
    // Appends in the order of arrival. The references that drain() took stay in these lists, and
    // the test releases them at its end.
    void add(bool published, const std::vector<io_service_t>& services) {
        std::lock_guard<std::mutex> lock(m_Lock);
        auto& list = published ? m_Published : m_Terminated;
        list.insert(list.end(), services.begin(), services.end());
    }
    // Hands out a copy made under the lock, so the caller can index it while the loop's thread
    // appends. The copy takes no references of its own: its names are the ones in the list, to be
    // released once per entry.
    std::vector<io_service_t> published() const {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Published;
    }
    std::vector<io_service_t> terminated() const {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Terminated;
    }

private:
    mutable std::mutex m_Lock;
    std::vector<io_service_t> m_Published, m_Terminated;
};

// IOIteratorNext gives a reference with each service, so whoever calls this owes a release for
// every entry. Running a notification's iterator to its end also arms it again; one left half read
// would bring no further callbacks.
std::vector<io_service_t> drain(io_iterator_t iterator) {
    std::vector<io_service_t> out;
    while (io_service_t s = IOIteratorNext(iterator)) out.push_back(s);
    return out;
}

void release(const std::vector<io_service_t>& services) {
    for (io_service_t s : services) IOObjectRelease(s);
}

class BridgeServicesTest : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& args) {
        // Each fixture has a machine root of its own, so the last argument 1 is needed to replace
        // the socket path an earlier test left in the environment.
        setenv("MUVX_SIMHOST_SOCKET", m_Host.socket().c_str(), 1);
        ASSERT_TRUE(m_Host.start(args));
        // The host's start() returns right after the fork, before the socket is up. Connecting
        // until it works is the sign that IOKit calls can reach the host; the probe connection is
        // closed at once.
        ASSERT_TRUE(eventually([&] {
            int fd = platform::simhost::connectToHost(m_Host.socket());
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
        m_Port = IONotificationPortCreate(kIOMasterPortDefault);
        ASSERT_NE(m_Port, nullptr);
        // Callbacks need a running loop, and the test's own thread is busy with blocking waits.
        // The port's source goes in before CFRunLoopRun, since a run loop with nothing in it
        // returns at once.
        m_Loop = std::thread([this] {
            CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(m_Port),
                               kCFRunLoopDefaultMode);
            // Written before m_LoopReady is set: the atomic store makes this plain pointer visible
            // to the test's thread, which passes it to CFRunLoopStop in TearDown.
            m_LoopRef = CFRunLoopGetCurrent();
            m_LoopReady = true;
            CFRunLoopRun();
        });
        ASSERT_TRUE(eventually([&] { return m_LoopReady.load(); }));
    }
    // The loop is stopped and joined before the port goes, because it still has the port's source.
    // The thread is not joinable when start() gave up early, and then there is no loop to stop.
    void TearDown() override {
        if (m_Loop.joinable()) {
            CFRunLoopStop(m_LoopRef);
            m_Loop.join();
        }
        if (m_Port) IONotificationPortDestroy(m_Port);
        // stop() is true only for exit status 0, so a host that crashed during the test fails it
        // here even if the test's own checks passed.
        EXPECT_TRUE(m_Host.stop());
    }

    // Takes a fresh reference on each service found, apart from those a Seen holds for the same
    // services; the caller passes the result to release().
    std::vector<io_service_t> services() {
        io_iterator_t it = 0;
        EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("MUVVESK"), &it),
                  KERN_SUCCESS);
        std::vector<io_service_t> out = drain(it);
        IOObjectRelease(it);
        return out;
    }

    // Watches MUVVESK services come and go; seen is only read after a barrier.
    void watch(Seen* seen) {
        // Lambdas without captures convert to the plain function pointers IOKit asks for, so the
        // Seen travels as refcon. It must outlive the callbacks.
        auto onPublish = [](void* refcon, io_iterator_t it) { static_cast<Seen*>(refcon)->add(true, drain(it)); };
        auto onTerminate = [](void* refcon, io_iterator_t it) { static_cast<Seen*>(refcon)->add(false, drain(it)); };
        ASSERT_EQ(IOServiceAddMatchingNotification(m_Port, kIOFirstPublishNotification,
                                                   IOServiceMatching("MUVVESK"), onPublish, seen, &m_Publish),
                  KERN_SUCCESS);
        ASSERT_EQ(IOServiceAddMatchingNotification(m_Port, kIOTerminatedNotification,
                                                   IOServiceMatching("MUVVESK"), onTerminate, seen,
                                                   &m_Terminate),
                  KERN_SUCCESS);
        // The first drain arms the notifications. Services that exist already come out here and
        // are released without being recorded, so Seen holds only what changes afterwards.
        release(drain(m_Publish));
        release(drain(m_Terminate));
    }

    // Selector 0 answers with two scalars, and the second one is compared as the version: 4096
    // from the driver, 4095 under the fault plan below.
    static uint64_t interfaceVersion(io_connect_t c) {
        uint64_t out[2] = {};
        uint32_t count = 2;
        EXPECT_EQ(IOConnectCallScalarMethod(c, 0, nullptr, 0, out, &count), KERN_SUCCESS);
        return out[1];
    }

    SimHostProcess m_Host;
    IONotificationPortRef m_Port = nullptr;
    io_iterator_t m_Publish = 0, m_Terminate = 0;
    std::thread m_Loop;
    CFRunLoopRef m_LoopRef = nullptr;
    std::atomic<bool> m_LoopReady{false};
};

TEST_F(BridgeServicesTest, TheDriverServiceIsPublishedAndTerminatedForProgramsAtRunTime) {
    start(SimHostProcess::withoutDriverService());
    EXPECT_TRUE(services().empty());
    Seen seen;
    watch(&seen);

    ASSERT_TRUE(m_Host.publishDriverService());
    // The barrier between the host's command and the look at seen: without it the callback might
    // not have run yet and the size could still be 0.
    ASSERT_TRUE(NotificationPorts::waitUntilServed());
    ASSERT_EQ(seen.published().size(), 1u);
    ASSERT_TRUE(m_Host.publishDriverService());
    ASSERT_TRUE(NotificationPorts::waitUntilServed());
    ASSERT_EQ(seen.published().size(), 2u);
    const io_service_t first = seen.published()[0], second = seen.published()[1];
    EXPECT_NE(first, second);
    // Compares names, so a service looked up again must come back under the name its notification
    // carried, with the older service first.
    std::vector<io_service_t> both = services();
    EXPECT_EQ(both, (std::vector<io_service_t>{first, second}));
    release(both);

    // Both reach the one driver; terminating the newest closes what was
    // opened through it, and only that.
    io_connect_t a = 0, b = 0;
    ASSERT_EQ(IOServiceOpen(first, mach_task_self(), 0, &a), KERN_SUCCESS);
    ASSERT_EQ(IOServiceOpen(second, mach_task_self(), 0, &b), KERN_SUCCESS);
    EXPECT_EQ(interfaceVersion(b), 4096u);
    ASSERT_TRUE(m_Host.terminateDriverService());
    ASSERT_TRUE(NotificationPorts::waitUntilServed());
    EXPECT_EQ(seen.terminated(), std::vector<io_service_t>{second});
    // Called directly, since interfaceVersion() expects success and this call must fail: b was
    // opened through the terminated service.
    uint64_t out[2];
    uint32_t count = 2;
    EXPECT_EQ(IOConnectCallScalarMethod(b, 0, nullptr, 0, out, &count), kIOReturnNotAttached);
    // The name second is still held through seen, so the refusal is about the terminated service
    // and not about an unknown name.
    io_connect_t again = 0;
    EXPECT_EQ(IOServiceOpen(second, mach_task_self(), 0, &again), kIOReturnNotAttached);
    EXPECT_EQ(interfaceVersion(a), 4096u);
    std::vector<io_service_t> left = services();
    EXPECT_EQ(left, std::vector<io_service_t>{first});
    release(left);

    EXPECT_EQ(IOServiceClose(b), KERN_SUCCESS);
    EXPECT_EQ(IOServiceClose(a), KERN_SUCCESS);
    // The second service stands in both lists, but each notification brought a reference of its
    // own, so releasing it from both is balanced.
    release(seen.published());
    release(seen.terminated());
    IOObjectRelease(m_Publish);
    IOObjectRelease(m_Terminate);
    std::string text;
    // Takes away the first service, the only one left. The next run then has nothing to terminate,
    // must exit with 1, and replaces text with its message.
    m_Host.simctl("service terminate MUVVESK", &text);
    EXPECT_EQ(m_Host.simctl("service terminate MUVVESK", &text), 1);
    EXPECT_EQ(text, "no published service of class MUVVESK\n");
}

TEST_F(BridgeServicesTest, AFaultPlanServesItsCallsInOrderThenGoes) {
    start({"-n", "0"});
    // With 0 interfaces this checks only that the service opens and counts no devices; the ready
    // flag is not mapped.
    ASSERT_TRUE(platform::host::testing::waitDriverIdle(0));
    std::vector<io_service_t> found = services();
    ASSERT_EQ(found.size(), 1u);
    io_connect_t c = 0;
    ASSERT_EQ(IOServiceOpen(found[0], mach_task_self(), 0, &c), KERN_SUCCESS);
    release(found);

    // Plans queue up per call. The four calls of selector 5 below meet notopen once, error twice
    // (its count of 2), and then the driver's real answer, mode 3.
    ASSERT_TRUE(m_Host.fault("call 5 notopen"));
    ASSERT_TRUE(m_Host.fault("call 5 error 2"));
    ASSERT_TRUE(m_Host.fault("version 4095"));
    ASSERT_TRUE(m_Host.fault("patch 3 3800 0xffffffff"));
    ASSERT_TRUE(m_Host.fault("call 3 short"));
    uint32_t mode = 0;
    size_t size = sizeof mode;
    EXPECT_EQ(IOConnectCallStructMethod(c, 5, nullptr, 0, &mode, &size), kIOReturnNotOpen);
    EXPECT_EQ(IOConnectCallStructMethod(c, 5, nullptr, 0, &mode, &size), kIOReturnError);
    EXPECT_EQ(IOConnectCallStructMethod(c, 5, nullptr, 0, &mode, &size), kIOReturnError);
    EXPECT_EQ(IOConnectCallStructMethod(c, 5, nullptr, 0, &mode, &size), KERN_SUCCESS);
    EXPECT_EQ(mode, 3u);
    // The version plan lasts for one call: 4095 first, then the real 4096.
    EXPECT_EQ(interfaceVersion(c), 4095u);
    EXPECT_EQ(interfaceVersion(c), 4096u);

    // Cut to half, so the patch beyond it finds nothing to change; then whole.
    std::vector<uint8_t> config(3816);
    size = config.size();
    // Both plans for selector 3 act on this one call: 3816 / 2 = 1908 bytes come back, which ends
    // before offset 3800.
    EXPECT_EQ(IOConnectCallStructMethod(c, 3, nullptr, 0, config.data(), &size), KERN_SUCCESS);
    EXPECT_EQ(size, 1908u);
    ASSERT_TRUE(m_Host.fault("patch 3 3800 0xffffffff"));
    // size is both capacity and result. The short call left it at 1908, so it must be set back
    // before the whole structure can arrive.
    size = config.size();
    EXPECT_EQ(IOConnectCallStructMethod(c, 3, nullptr, 0, config.data(), &size), KERN_SUCCESS);
    EXPECT_EQ(size, 3816u);
    uint32_t count;
    // The four patched bytes are 3800 to 3803, inside the 3816 returned.
    std::memcpy(&count, &config[3800], 4);
    EXPECT_EQ(count, 0xffffffffu);
    ASSERT_TRUE(m_Host.fault("clear"));
    // A plan that cannot be parsed makes muvx-simctl exit with a status other than 0, which
    // fault() turns into false.
    EXPECT_FALSE(m_Host.fault("call 3 maybe"));
    EXPECT_EQ(IOServiceClose(c), KERN_SUCCESS);
}

}  // namespace
