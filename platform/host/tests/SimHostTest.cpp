// The simulated host as a process: its command-line client plugs and unplugs
// interfaces and resets the bus while the kernel log follows; a client that
// sends garbage is dropped without harm.
#include "SimHostProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class SimHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/muvx-simhost-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        socket = root + "/var/run/muvx-simhost.sock";
        host = fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            std::string err = root + "/simhost.err";
            freopen(err.c_str(), "w", stderr);
            execl(MUVX_SIMHOST, MUVX_SIMHOST, "--machine-root", root.c_str(), (char*)nullptr);
            _exit(127);
        }
        ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    }

    void TearDown() override {
        if (host > 0) {
            kill(host, SIGTERM);
            int status = 0;
            waitpid(host, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        fs::remove_all(root);
    }

    template <class Pred>
    static bool eventually(Pred pred) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Runs muvx-simctl; returns its exit status and fills output.
    int simctl(const std::string& args, std::string* output) {
        std::string command = std::string(MUVX_SIMCTL) + " --machine-root " + root + " " + args + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string text;
        char buffer[256];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
        int status = pclose(pipe);
        if (output) *output = text;
        return WEXITSTATUS(status);
    }

    std::string kernelLog() {
        std::ifstream in(root + "/var/log/kernel.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string root, socket;
    pid_t host = -1;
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
