// The simulated host as a process: its command-line client plugs and unplugs
// interfaces and resets the bus while the kernel log follows; a client that
// sends garbage is dropped without harm.
#include "SimHostProcess.h"
#include "SimHostProtocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/socket.h>

namespace {

using platform::host::testing::eventually;
using platform::host::testing::SimHostProcess;

class SimHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.start());
        socket = host.socket();
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));
    }
    void TearDown() override { EXPECT_TRUE(host.stop()); }

    int simctl(const std::string& args, std::string* output) { return host.simctl(args, output); }
    std::string kernelLog() { return host.kernelLog(); }

    SimHostProcess host;
    std::string socket;
};

size_t lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST_F(SimHostTest, InterfacesComeAndGoFromTheCommandLine) {
    std::string out;
    ASSERT_TRUE(eventually([&] { return simctl("list", &out) == 0 && lines(out) == 2; })) << out;
    ASSERT_TRUE(eventually([&] {
        return kernelLog().find("MUVVESKAudio: Orvel and Tamsk Ltd. MUV X 16 guid:a11ce0400000002 connected.") !=
               std::string::npos;
    }));

    ASSERT_EQ(simctl("add", &out), 0) << out;
    EXPECT_EQ(out, "added 0x0a11ce0400000003 on bus 0\n");
    ASSERT_EQ(simctl("remove 0x0a11ce0400000001", &out), 0) << out;
    ASSERT_EQ(simctl("list", &out), 0);
    EXPECT_EQ(lines(out), 2u);
    EXPECT_EQ(out.find("0x0a11ce0400000001"), std::string::npos);

    ASSERT_EQ(simctl("reset", &out), 0) << out;
    EXPECT_TRUE(eventually([&] { return kernelLog().find("MUVVESK: bus reset") != std::string::npos; }));

    EXPECT_EQ(simctl("remove 0x42", &out), 1);
    EXPECT_EQ(out, "no interface 0x0000000000000042\n");
    EXPECT_EQ(simctl("reset 7", &out), 1);
    EXPECT_EQ(simctl("frobnicate", &out), 1);
}

TEST_F(SimHostTest, ClientsThatSendGarbageOrVanishAreDropped) {
    for (int i = 0; i < 3; ++i) {
        int fd = platform::simhost::connectToHost(socket);
        ASSERT_GE(fd, 0);
        if (i == 0) {
            const char junk[] = "\xff\xff\xff\x7fgarbage that is not a frame";
            ::send(fd, junk, sizeof junk, MSG_NOSIGNAL);
        } else if (i == 1) {
            uint32_t partial = 40;  // a header promising a payload that never comes
            ::send(fd, &partial, sizeof partial, MSG_NOSIGNAL);
        }
        ::close(fd);
    }
    std::string out;
    ASSERT_EQ(simctl("status", &out), 0) << out;
    EXPECT_NE(out.find("interfaces 2"), std::string::npos) << out;
}

}  // namespace
