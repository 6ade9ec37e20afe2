// muvx-simctl: sends one control command to the simulated host and prints
// its answer. Exit status 0 when the host carried it out.
#include "MachineRoot.h"
#include "SimHostProtocol.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    CLI::App app{"muvx-simctl: control the simulated MUV X machine"};
    std::string machineRoot, socket;
    std::vector<std::string> command;
    app.add_option("--machine-root", machineRoot, "the machine root of the host");
    app.add_option("--socket", socket, "socket path of the host");
    app.add_option("command", command, "command and its arguments (try: help)")->required();
    app.allow_extras(false);
    CLI11_PARSE(app, argc, argv);

    if (!machineRoot.empty()) platform::setMachineRoot(machineRoot);
    if (socket.empty()) socket = platform::simhost::socketPath();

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
