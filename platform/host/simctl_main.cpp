// muvx-simctl: sends one control command to the simulated host and prints
// its answer. Exit status 0 when the host carried it out.
#include "MachineRoot.h"
#include "SimHostProtocol.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>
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
    std::string line;
    for (const auto& word : command) line += (line.empty() ? "" : " ") + word;

    platform::simhost::Frame request;
    request.kind = platform::simhost::FrameKind::ControlCommand;
    request.requestId = 1;
    request.setText(line);
    platform::simhost::Frame reply;
    if (!platform::simhost::writeFrame(fd, request) ||
        platform::simhost::readFrame(fd, reply) != platform::simhost::ReadResult::Ok ||
        reply.kind != platform::simhost::FrameKind::ControlReply) {
        std::cerr << "muvx-simctl: the simulated host did not answer\n";
        ::close(fd);
        return 2;
    }
    ::close(fd);
    (reply.status == 0 ? std::cout : std::cerr) << reply.text() << "\n";
    return reply.status == 0 ? 0 : 1;
}
