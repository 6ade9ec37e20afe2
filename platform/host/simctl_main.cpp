// muvx-simctl: sends one control command to the simulated host and prints
// its answer. Exit status 0 when the host carried it out. "hold GUID" is
// its own: it holds the interface's FireWire device open until stopped.
#include "DeviceHold.h"
#include "MachineRoot.h"
#include "ProgramOptions.h"
#include "SimHostProtocol.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using platform::simhost::Frame;
using platform::simhost::FrameKind;

constexpr int kNotCarriedOut = 1;
constexpr int kNoAnswer = 2;  // or the host was not asked: a bad line, no host

int hold(const std::vector<std::string>& command, const std::string& socket) {
    const bool given = command.size() == 2 && !command[1].empty() && command[1][0] != '-';
    char* end = nullptr;
    const uint64_t guid = given ? std::strtoull(command[1].c_str(), &end, 0) : 0;
    if (!given || *end) {
        std::cerr << "usage: muvx-simctl hold GUID\n";
        return kNoAnswer;
    }
    // The program's IOKit reaches this host.
    ::setenv("MUVX_SIMHOST_SOCKET", socket.c_str(), 1);
    return platform::host::holdDevice(guid, std::cout, std::cerr);
}

// The host's answer to one command line; false when none came. A host that
// refuses the connection may close before the line is sent, having said why.
bool exchange(int fd, const std::string& line, Frame* reply) {
    Frame request;
    request.kind = FrameKind::ControlCommand;
    request.requestId = 1;
    request.setText(line);
    const bool sent = platform::simhost::writeFrame(fd, request);
    if (!sent) ::shutdown(fd, SHUT_WR);
    const bool read = platform::simhost::readFrame(fd, *reply) == platform::simhost::ReadResult::Ok;
    return read && (sent || reply->kind == FrameKind::ConnectionRefused);
}

int send(const std::vector<std::string>& command, const std::string& socket) {
    int fd = platform::simhost::connectToHost(socket);
    if (fd < 0) {
        std::cerr << "muvx-simctl: cannot reach the simulated host at " << socket << ": "
                  << std::strerror(errno) << "\n";
        return kNoAnswer;
    }
    std::string line;
    for (const auto& word : command) line += (line.empty() ? "" : " ") + word;
    const size_t longest = platform::simhost::maxPayload(FrameKind::ControlCommand);
    if (line.size() > longest) {
        std::cerr << "muvx-simctl: the command is longer than " << longest << " bytes\n";
        ::close(fd);
        return kNoAnswer;
    }
    Frame reply;
    const bool answered = exchange(fd, line, &reply);
    ::close(fd);
    if (answered && reply.kind == FrameKind::ConnectionRefused) {
        std::cerr << "muvx-simctl: refused: " << reply.text() << "\n";
        return kNoAnswer;
    }
    if (!answered || reply.kind != FrameKind::ControlReply) {
        std::cerr << "muvx-simctl: the simulated host did not answer\n";
        return kNoAnswer;
    }
    (reply.status == 0 ? std::cout : std::cerr) << reply.text() << "\n";
    return reply.status == 0 ? 0 : kNotCarriedOut;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"muvx-simctl: control the simulated MUV X machine"};
    std::string machineRoot, socket;
    std::vector<std::string> command;
    platform::host::addOptions(app, {
        {"--machine-root", "the machine root of the host", &machineRoot},
        {"--socket", "socket path of the host", &socket},
        {"command", "command and its arguments (try: help)", &command, std::nullopt, true},
    });
    app.allow_extras(false);
    app.footer("hold GUID: open the interface's FireWire device as a program does, and hold it\n"
               "until stopped (SIGINT, SIGTERM) or killed; the host's status shows who holds it.");
    CLI11_PARSE(app, argc, argv);

    if (!machineRoot.empty()) platform::setMachineRoot(machineRoot);
    if (socket.empty()) socket = platform::simhost::socketPath();
    return command[0] == "hold" ? hold(command, socket) : send(command, socket);
}
