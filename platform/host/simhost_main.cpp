// muvx-simhost: the simulated machine as a process. Boots the kernel with the
// driver, plugs in the interfaces asked for, serves the socket and runs until
// SIGINT or SIGTERM.
#include "ControlCommands.h"
#include "FireWireDeviceAccess.h"
#include "HostServices.h"
#include "IOKitBridge.h"
#include "MachineRoot.h"
#include "ProgramOptions.h"
#include "SimHostServer.h"
#include "SimMachine.h"
#include "VeskDeviceFile.h"

#include <platform/kernel/KernelLog.h>

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    CLI::App app{"muvx-simhost: the simulated MUV X machine"};
    unsigned interfaces = 2;
    std::vector<std::string> deviceFiles, unpublished;
    std::string machineRoot, socket, logFile;
    platform::host::addOptions(app, {
        {"-n,--interfaces", "default interfaces to plug in at start", &interfaces, CLI::Range(0u, 5u)},
        {"-d,--device-file", "plug in an interface described by a device file", &deviceFiles, CLI::ExistingFile},
        {"--unpublished", "services of this class are not published to programs until 'service publish'",
         &unpublished},
        {"--machine-root", "folder that plays the machine's disk", &machineRoot},
        {"--socket", "socket path (default under the machine root)", &socket},
        {"--log-file", "kernel log file (default under the machine root)", &logFile},
    });
    CLI11_PARSE(app, argc, argv);

    if (!machineRoot.empty()) platform::setMachineRoot(machineRoot);
    // The folders a system comes with, which programs write into without
    // making them (the system-wide preferences hold the library's start-up
    // settings).
    std::error_code ec;
    for (const char* folder : {"/var/run", "/var/log", "/Library/Preferences"})
        std::filesystem::create_directories(platform::machinePath(folder), ec);
    if (logFile.empty()) logFile = platform::machinePath("/var/log/kernel.log");
    if (socket.empty()) socket = platform::simhost::socketPath();

    // Block the stop signals in every thread; the main thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    platform::host::MachineOptions options;
    options.echoLog = true;
    options.logFile = logFile;
    platform::host::SimMachine machine(options);
    if (!machine.boot()) {
        std::cerr << "muvx-simhost: the kernel did not boot (see " << logFile << ")\n";
        return 1;
    }

    platform::host::ControlCommands commands(machine);
    // The bridge outlives the server's connections: their ends reach it.
    platform::host::IOKitBridge bridge(unpublished);
    platform::host::SimHostServer server(socket);
    commands.setStatusSource([&server] {
        const std::string held = platform::host::FireWireDeviceAccess::holdersText();
        return "clients " + std::to_string(server.connectionCount()) + (held.empty() ? "" : "\n" + held);
    });
    platform::host::serveControl(server, commands);
    platform::host::serveIOKit(bridge, server, commands);
    // Plugged in before the socket opens: whoever reaches the host finds them.
    try {
        for (unsigned i = 0; i < interfaces; ++i) machine.addDefaultInterface();
        for (const auto& file : deviceFiles) machine.addInterface(platform::sim::loadDeviceFile(file));
    } catch (const std::exception& e) {
        std::cerr << "muvx-simhost: " << e.what() << "\n";
        return 1;
    }
    std::string error;
    if (!server.start(&error)) {
        std::cerr << "muvx-simhost: " << error << "\n";
        return 1;
    }
    std::cerr << "muvx-simhost: machine root " << platform::machineRoot() << ", socket " << socket
              << "\n";

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::cerr << "muvx-simhost: stopping\n";
    server.stop();
    machine.shutdown();
    return 0;
}
