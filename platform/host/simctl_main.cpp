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

    if (command[0] == "hold") {
        const bool given = command.size() == 2 && !command[1].empty() && command[1][0] != '-';
        char* end = nullptr;
        const uint64_t guid = given ? std::strtoull(command[1].c_str(), &end, 0) : 0;
        if (!given || *end) {
            std::cerr << "usage: muvx-simctl hold GUID\n";
            return 2;
        }
        // The program's IOKit reaches this host.
        ::setenv("MUVX_SIMHOST_SOCKET", socket.c_str(), 1);
        return platform::host::holdDevice(guid, std::cout, std::cerr);
    }

    int fd = platform::simhost::connectToHost(socket);
    if (fd < 0) {
        std::cerr << "muvx-simctl: cannot reach the simulated host at " << socket << ": "
                  << std::strerror(errno) << "\n";
        return 2;
    }
    using platform::simhost::FrameKind;
    std::string line;
    for (const auto& word : command) line += (line.empty() ? "" : " ") + word;
    if (line.size() > platform::simhost::maxPayload(FrameKind::ControlCommand)) {
        std::cerr << "muvx-simctl: the command is longer than "
                  << platform::simhost::maxPayload(FrameKind::ControlCommand) << " bytes\n";
        ::close(fd);
        return 2;
    }

    platform::simhost::Frame request;
    request.kind = FrameKind::ControlCommand;
    request.requestId = 1;
    request.setText(line);
    const bool sent = platform::simhost::writeFrame(fd, request);
    // A host that closed at once may have said why before it did.
    if (!sent) ::shutdown(fd, SHUT_WR);
    platform::simhost::Frame reply;
    const bool read = platform::simhost::readFrame(fd, reply) == platform::simhost::ReadResult::Ok;
    ::close(fd);
    if (read && reply.kind == FrameKind::ConnectionRefused) {
        std::cerr << "muvx-simctl: refused: " << reply.text() << "\n";
        return 2;
    }
    if (!sent || !read || reply.kind != FrameKind::ControlReply) {
        std::cerr << "muvx-simctl: the simulated host did not answer\n";
        return 2;
    }
    (reply.status == 0 ? std::cout : std::cerr) << reply.text() << "\n";
    return reply.status == 0 ? 0 : 1;
}
