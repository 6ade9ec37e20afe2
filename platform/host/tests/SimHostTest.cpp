// The simulated host as a process: its command-line client plugs and unplugs
// interfaces and resets the bus while the kernel log follows; a client that
// sends garbage is dropped without harm, and one too many is told why.
#include "Eventually.h"
#include "RawHostClient.h"
#include "SimHostProcess.h"
#include "SimHostProtocol.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::host::testing::RawHostClient;
using platform::testing::eventually;
using platform::host::testing::SimHostProcess;
using platform::simhost::FrameKind;
using platform::simhost::PayloadWriter;

class SimHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.start());
        socket = host.socket();
        // The socket's file appears at bind, before the host listens: wait
        // until a client is served.
        ASSERT_TRUE(eventually([&] { return simctl("status", nullptr) == 0; }));
    }
    void TearDown() override { EXPECT_TRUE(host.stop()); }

    // Returns the client's exit status: the tests see 0 for success, 1 for a command that failed
    // and 2 when the host refused the connection.
    int simctl(const std::string& args, std::string* output) { return host.simctl(args, output); }
    std::string kernelLog() { return host.kernelLog(); }

    SimHostProcess host;
    std::string socket;
};

// Counts line ends, so a last line without one is not counted.
size_t lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST_F(SimHostTest, InterfacesComeAndGoFromTheCommandLine) {
    std::string out;
    // Serving a client does not mean the interfaces are there already, so the list is polled.
    ASSERT_TRUE(eventually([&] { return simctl("list", &out) == 0 && lines(out) == 2; })) << out;
    // The driver logs the GUID without its leading zero, unlike muvx-simctl, which pads to 16
    // digits.
    ASSERT_TRUE(eventually([&] {
        return kernelLog().find("MUVVESKAudio: Orvel and Tamsk Ltd. MUV X 16 guid:a11ce0400000002 connected.") !=
               std::string::npos;
    }));

    ASSERT_EQ(simctl("add", &out), 0) << out;
    EXPECT_EQ(out, "added 0x0a11ce0400000003 on bus 0\n");
    // Of the interfaces ending in 1, 2 and 3, the last two remain, so the list is back at two
    // lines.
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

    // What an interface's loader ran.
    ASSERT_EQ(simctl("loader 0x0a11ce0400000002", &out), 0) << out;
    // The leading line end ties the match to whole lines, so "tests 0" cannot match the tail of
    // another word.
    EXPECT_NE(out.find("\ntests 0\ntest mode 0\nrestarts 0\n"), std::string::npos) << out;
    EXPECT_EQ(simctl("loader 0x42", &out), 1);
}

// A device file may ask for more than the bus carries: the host refuses it
// with the file's own error, whether named at start (it then ends before it
// listens) or added while it runs (it goes on with the interfaces it has).
TEST_F(SimHostTest, ADeviceFileWithCountsBeyondWhatAStreamCarriesIsRefused) {
    struct Case {
        const char* entry;
        const char* error;
    } cases[] = {
        {R"({"audioChannels": "0xFFFFFFFF", "names": ["a"]})",
         "transmitters.entries[0].audioChannels: 4294967295 is more than the 127 channels a stream carries"},
        {R"({"midiPorts": "0xFFFFFFFF", "names": ["a"]})",
         "transmitters.entries[0].midiPorts: 4294967295 is more than the 8 ports a stream carries"},
    };
    const std::string file = host.root() + "/device.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        std::ofstream(file) << R"({"guid": "0x0A11CE0400000108", "transmitters": {"entries": [)" << c.entry
                            << "]}}";
        std::string out;
        EXPECT_EQ(simctl("add file " + file, &out), 1);
        EXPECT_EQ(out, std::string("add: ") + file + ": " + c.error + "\n");
        ASSERT_EQ(simctl("status", &out), 0) << out;
        EXPECT_NE(out.find("interfaces 2"), std::string::npos) << out;

        SimHostProcess starting;
        ASSERT_TRUE(starting.start({"-n", "0", "-d", file}));
        EXPECT_EQ(starting.wait(), 1);
        EXPECT_NE(starting.errors().find(std::string("muvx-simhost: ") + file + ": " + c.error), std::string::npos)
            << starting.errors();
        EXPECT_FALSE(std::filesystem::exists(starting.socket()));
    }
}

TEST_F(SimHostTest, ClientsThatSendGarbageOrVanishAreDropped) {
    // Three ways to go wrong: garbage, a header without its payload, and a connection closed with
    // nothing sent.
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
    // Asked once without polling, since the host must not be out of service even for a moment.
    ASSERT_EQ(simctl("status", &out), 0) << out;
    EXPECT_NE(out.find("interfaces 2"), std::string::npos) << out;
}

TEST_F(SimHostTest, AFrameLongerThanItsKindCarriesDropsThatClientAndItsSession) {
    std::string out;
    RawHostClient raw(socket);
    ASSERT_EQ(raw.ask(FrameKind::IOKitHello, PayloadWriter().u32(1).take()), 0);
    ASSERT_EQ(simctl("clients", &out), 0);
    ASSERT_NE(out.find("0 user clients"), std::string::npos) << out;

    // Only a header goes out, announcing 16 << 20 = 16777216 bytes. The host has to act on the
    // announced length, as the payload never follows; a hello carries one quadlet, the 4 bytes
    // named in the log.
    ASSERT_TRUE(raw.sendHeader(FrameKind::IOKitHello, 16u << 20));
    EXPECT_TRUE(raw.closedByHost());
    // The session goes in the host's own time. The exact text also shows that muvx-simctl does not
    // list itself as a program.
    EXPECT_TRUE(eventually([&] { return simctl("clients", &out) == 0 && out == "no programs\n"; })) << out;
    EXPECT_NE(host.errors().find("a frame of kind 101 announces 16777216 bytes, more than the 4 its kind carries"),
              std::string::npos)
        << host.errors();
    EXPECT_EQ(simctl("status", &out), 0) << out;
}

TEST_F(SimHostTest, AClientGoneMidFrameLeavesNoSession) {
    std::string out;
    {
        // The scope ends the client with 990 of the 1000 announced bytes still owed.
        RawHostClient raw(socket);
        ASSERT_EQ(raw.ask(FrameKind::IOKitHello, PayloadWriter().u32(1).take()), 0);
        ASSERT_EQ(raw.ask(FrameKind::IOKitPortCreate, {}), 0);
        ASSERT_TRUE(raw.sendHeader(FrameKind::IOKitCallMethod, 1000, std::vector<uint8_t>(10)));
    }
    EXPECT_TRUE(eventually([&] { return simctl("clients", &out) == 0 && out == "no programs\n"; })) << out;
}

// Another program, holding `count` connections to the host, each once
// served, until the object goes.
class OtherProgram {
public:
    OtherProgram(const std::string& socket, int count) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        m_Pid = ::fork();
        if (m_Pid == 0) {
            std::vector<std::unique_ptr<RawHostClient>> held;
            for (int i = 0; i < count; ++i) held.push_back(std::make_unique<RawHostClient>(socket));
            // The host takes its clients in turn: the last one answered, all are.
            const char served = held.back()->ask(FrameKind::IOKitHello, PayloadWriter().u32(1).take()) == 0;
            if (::write(ready[1], &served, 1) == 1)
                for (;;) ::pause();
            ::_exit(1);
        }
        ::close(ready[1]);
        if (m_Pid < 0 || ::read(ready[0], &m_Served, 1) != 1) m_Served = 0;
        ::close(ready[0]);
    }
    ~OtherProgram() {
        if (m_Pid <= 0) return;
        ::kill(m_Pid, SIGKILL);
        ::waitpid(m_Pid, nullptr, 0);
    }
    bool served() const { return m_Served == 1; }

private:
    pid_t m_Pid = -1;
    char m_Served = 0;
};

TEST_F(SimHostTest, TheClientBeyondTheLastOneServedIsToldWhyAndTheOthersGoOn) {
    const std::string reason = "the simulated host serves at most 64 clients at once";
    // A client that has gone counts until the host has seen it go (the
    // set-up's status asks): the first one served asks until it is the only
    // one.
    std::vector<std::unique_ptr<RawHostClient>> served;
    served.push_back(std::make_unique<RawHostClient>(socket));
    const auto counted = [&] {
        platform::simhost::Frame status;
        status.setText("status");
        if (!served.front()->send(FrameKind::ControlCommand, status.payload) || !served.front()->reply(&status))
            return -1;
        const std::string text = status.text();
        const size_t at = text.find("clients ");
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + 8));
    };
    ASSERT_TRUE(eventually([&] { return counted() == 1; }));
    // No program may hold more than its share: three others take 48.
    std::vector<std::unique_ptr<OtherProgram>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::make_unique<OtherProgram>(socket, 16));
        ASSERT_TRUE(others.back()->served());
    }
    while (served.size() < 16) served.push_back(std::make_unique<RawHostClient>(socket));
    ASSERT_EQ(served.back()->ask(FrameKind::IOKitHello, PayloadWriter().u32(1).take()), 0);

    RawHostClient beyond(socket);
    platform::simhost::Frame frame;
    ASSERT_TRUE(beyond.next(&frame));
    EXPECT_EQ(frame.kind, FrameKind::ConnectionRefused);
    EXPECT_EQ(frame.text(), reason);
    EXPECT_TRUE(beyond.closedByHost());
    std::string out;
    EXPECT_EQ(simctl("status", &out), 2);
    EXPECT_EQ(out, "muvx-simctl: refused: " + reason + "\n");
    EXPECT_NE(host.errors().find("muvx-simhost: refused a client: " + reason), std::string::npos) << host.errors();

    // Those served are served still.
    frame.setText("status");
    ASSERT_TRUE(served.front()->send(FrameKind::ControlCommand, frame.payload));
    ASSERT_TRUE(served.front()->reply(&frame));
    EXPECT_EQ(frame.status, 0);
    EXPECT_NE(frame.text().find("clients 64"), std::string::npos) << frame.text();
    EXPECT_EQ(served.back()->ask(FrameKind::IOKitPortCreate, {}), 0);

    served.pop_back();
    EXPECT_TRUE(eventually([&] { return simctl("status", &out) == 0; })) << out;
}

// One program cannot take every client the host serves, whether its
// connections sit idle or stop half-way through a frame: others are served
// beside it, and a frame that stalls is dropped after a time.
TEST_F(SimHostTest, OneProgramHoldsNoMoreThanItsShareAndAStalledFrameIsDropped) {
    const std::string reason = "the simulated host serves at most 16 clients of one program at once";
    std::vector<std::unique_ptr<RawHostClient>> clients;
    for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<RawHostClient>(socket));
    ASSERT_EQ(clients[15]->ask(FrameKind::IOKitHello, PayloadWriter().u32(1).take()), 0);
    for (int i = 16; i < 64; ++i) {
        platform::simhost::Frame frame;
        ASSERT_TRUE(clients[i]->next(&frame)) << i;
        EXPECT_EQ(frame.kind, FrameKind::ConnectionRefused);
        EXPECT_EQ(frame.text(), reason);
    }
    std::string out;
    ASSERT_EQ(simctl("status", &out), 0) << out;
    EXPECT_NE(out.find("clients 17"), std::string::npos) << out;
    EXPECT_NE(host.errors().find("muvx-simhost: refused a client: " + reason), std::string::npos) << host.errors();

    // Half frames from all but the first: each is dropped once its rest is
    // overdue; the idle one stays.
    for (int i = 1; i < 16; ++i) ASSERT_TRUE(clients[i]->sendHeader(FrameKind::IOKitHello, 4, {1, 2}));
    for (int i = 1; i < 16; ++i) EXPECT_TRUE(clients[i]->closedByHost()) << i;
    EXPECT_NE(host.errors().find("the rest of a frame did not come in 5 s"), std::string::npos) << host.errors();
    platform::simhost::Frame frame;
    frame.setText("status");
    ASSERT_TRUE(clients[0]->send(FrameKind::ControlCommand, frame.payload));
    ASSERT_TRUE(clients[0]->reply(&frame));
    EXPECT_EQ(frame.status, 0);
    RawHostClient again(socket);
    EXPECT_EQ(again.ask(FrameKind::IOKitHello, PayloadWriter().u32(1u << 24).take()), 0);
}

}  // namespace
