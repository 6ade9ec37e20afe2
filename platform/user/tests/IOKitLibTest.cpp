// IOKit in user space without a host, or with one that refuses the
// program: every call answers an error and what it was given to consume is
// consumed. The calls through a host are tested end to end with the driver.
#include "SimHostProtocol.h"

#include <IOKit/IOKitLib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Points the library at a socket path in a fresh folder where nothing listens, so a call that gets
// as far as connecting fails.
class NoHost : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array.
        char pattern[] = "/tmp/muvx-nohost-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        setenv("MUVX_SIMHOST_SOCKET", (m_Dir + "/none.sock").c_str(), 1);
    }
    // rmdir removes an empty folder and no other, so a derived fixture must delete its socket
    // before it calls this.
    void TearDown() override { rmdir(m_Dir.c_str()); }
    std::string m_Dir;
};

TEST_F(NoHost, CallsAnswerNotRespondingAndConsumeTheirMatching) {
    CFMutableDictionaryRef matching = IOServiceMatching("MUVVESK");
    ASSERT_NE(matching, nullptr);
    // The call consumes one reference. This second one keeps the dictionary alive so that its
    // count can be read afterwards: 2 before the call, 1 after it.
    CFRetain(matching);
    // A recognisable start value shows that a failed call does not write its output.
    io_iterator_t iterator = 7;
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &iterator),
              kIOReturnNotResponding);
    EXPECT_EQ(iterator, 7u);
    EXPECT_EQ(CFGetRetainCount(matching), 1);
    CFRelease(matching);

    EXPECT_EQ(IONotificationPortCreate(kIOMasterPortDefault), nullptr);
    // Calls that return an object and no status report the missing host as null or 0.
    EXPECT_EQ(IOIteratorNext(1), 0u);
    io_connect_t connect = 0;
    EXPECT_EQ(IOServiceOpen(1, mach_task_self(), 0, &connect), kIOReturnNotResponding);
    // Both the values and the count must survive the failure, so a caller never takes stale
    // scalars for results.
    uint64_t scalars[2] = {5, 5};
    uint32_t count = 2;
    EXPECT_EQ(IOConnectCallScalarMethod(1, 0, nullptr, 0, scalars, &count), kIOReturnNotResponding);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(scalars[0], 5u);
    // The null name is refused with Mach's own error, so this answer differs from the one for a
    // missing host.
    EXPECT_EQ(IOObjectRelease(IO_OBJECT_NULL), MACH_SEND_INVALID_DEST);
}

TEST_F(NoHost, MatchingCarriesTextsAndNumbersAndRefusesOtherValues) {
    CFMutableDictionaryRef matching = IOServiceMatching("IOFireWireDevice");
    CFUUIDRef uuid = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                    13, 14, 15, 16);
    // A UUID is a valid dictionary value but neither text nor number, so the matching is refused
    // as an argument before the host matters.
    CFDictionarySetValue(matching, CFSTR("GUID"), uuid);
    CFRetain(matching);
    io_iterator_t iterator = 7;
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &iterator),
              kIOReturnBadArgument);
    EXPECT_EQ(CFGetRetainCount(matching), 1);  // consumed all the same
    const SInt64 guid = 1;
    // Replacing the UUID under the same key with a number makes the dictionary acceptable, and the
    // error moves on to the missing host. The dictionary holds its own reference to the number, so
    // the test can release its one at once.
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt64Type, &guid);
    CFDictionarySetValue(matching, CFSTR("GUID"), number);
    CFRelease(number);
    // This call consumes the last reference, so matching must not be used after it.
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &iterator),
              kIOReturnNotResponding);
    EXPECT_EQ(iterator, 7u);
    // The new dictionary is passed without being kept because the call consumes it, even when it
    // finds nothing.
    EXPECT_EQ(IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("IOService")), 0u);
}

// There is no host here, so an error other than kIOReturnNotResponding shows that the arguments
// were judged first.
TEST_F(NoHost, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    // IOKit carries at most 16 scalars in each direction; 17 is refused first as input, then as
    // room for output.
    uint64_t many[17] = {};
    uint32_t count = 17;
    EXPECT_EQ(IOConnectCallScalarMethod(1, 0, many, 17, nullptr, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(IOConnectCallScalarMethod(1, 0, nullptr, 0, many, &count), kIOReturnBadArgument);
    size_t size = 8;
    // A null input with a length of 4 contradicts itself.
    EXPECT_EQ(IOConnectCallStructMethod(1, 3, nullptr, 4, many, &size), kIOReturnBadArgument);
    // This is 1048577 bytes, one more than 1 MiB, and gets a size error instead of a bad-argument
    // one.
    size = (1u << 20) + 1;
    std::string big(size, 'x');
    EXPECT_EQ(IOConnectCallStructMethod(1, 3, big.data(), big.size(), nullptr, nullptr),
              kIOReturnMessageTooLarge);
    mach_vm_address_t address;
    mach_vm_size_t length;
    EXPECT_EQ(IOConnectMapMemory(1, 0, mach_task_self(), &address, &length, 0), kIOReturnUnsupported);
    EXPECT_EQ(IOConnectUnmapMemory(1, 0, mach_task_self(), 0x1000), kIOReturnBadArgument);
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, nullptr, nullptr), kIOReturnBadArgument);
}

// A host that has as many clients as it serves: it tells each new one so
// and closes.
class FullHost : public NoHost {
protected:
    // The base fixture must run first because it makes m_Dir; the variable it set is then pointed
    // at a socket that does exist.
    void SetUp() override {
        NoHost::SetUp();
        m_Path = m_Dir + "/full.sock";
        setenv("MUVX_SIMHOST_SOCKET", m_Path.c_str(), 1);
        m_Listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure starts zeroed and the copy stops one byte short, so the path stays
        // terminated.
        std::strncpy(address.sun_path, m_Path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Listening begins before the thread starts and before the test body runs, so the first
        // connection cannot come too early.
        ASSERT_EQ(::listen(m_Listener, 8), 0);
        m_Host = std::thread([this] {
            // The loop ends when accept fails, which the shutdown in TearDown brings about.
            for (;;) {
                int fd = ::accept(m_Listener, nullptr, nullptr);
                if (fd < 0) return;
                // The refusal goes out unasked, without reading a request first, so the client
                // meets it in place of an answer.
                platform::simhost::Frame refusal;
                refusal.kind = platform::simhost::FrameKind::ConnectionRefused;
                refusal.setText("full");
                platform::simhost::writeFrame(fd, refusal);
                ::close(fd);
            }
        });
    }
    // The order matters: shutdown wakes the blocked accept, the join waits for the thread to
    // leave, and only then is the descriptor closed, so the thread never uses a closed or reused
    // number. The socket file must go before the base fixture removes the folder.
    void TearDown() override {
        ::shutdown(m_Listener, SHUT_RDWR);
        // The thread is not joinable if set-up stopped at a failed assertion before starting it.
        if (m_Host.joinable()) m_Host.join();
        ::close(m_Listener);
        ::unlink(m_Path.c_str());
        NoHost::TearDown();
    }
    std::string m_Path;
    int m_Listener = -1;
    std::thread m_Host;
};

TEST_F(FullHost, CallsAnswerNoResourcesEachTimeTheHostRefuses) {
    for (int i = 0; i < 300; ++i) {  // more links than a program has ranges of names
        io_iterator_t iterator = 7;
        // The matching is made anew in each pass because the call consumes it, on a refusal too.
        ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("MUVVESK"), &iterator),
                  kIOReturnNoResources);
        EXPECT_EQ(iterator, 7u);
    }
}

}  // namespace
