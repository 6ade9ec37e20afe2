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

using namespace platform::host;

namespace {

struct HostArguments {
    unsigned interfaces = 2;
    std::vector<std::string> deviceFiles, unpublished;
    std::string machineRoot, socket, logFile;
};

std::vector<OptionRow> hostOptions(HostArguments& a) {
    return {
        {"-n,--interfaces", "default interfaces to plug in at start", &a.interfaces, CLI::Range(0u, 5u)},
        {"-d,--device-file", "plug in an interface described by a device file", &a.deviceFiles,
         CLI::ExistingFile},
        {"--unpublished", "services of this class are not published to programs until 'service publish'",
         &a.unpublished},
        {"--machine-root", "folder that plays the machine's disk", &a.machineRoot},
        {"--socket", "socket path (default under the machine root)", &a.socket},
        {"--log-file", "kernel log file (default under the machine root)", &a.logFile},
    };
}

// The machine root with the folders a system comes with, which programs
// write into without making them (the system-wide preferences hold the
// library's start-up settings), and the paths that default to it.
void prepareMachineRoot(HostArguments& a) {
    if (!a.machineRoot.empty()) platform::setMachineRoot(a.machineRoot);
    std::error_code ec;
    for (const char* folder : {"/var/run", "/var/log", "/Library/Preferences"})
        std::filesystem::create_directories(platform::machinePath(folder), ec);
    if (a.logFile.empty()) a.logFile = platform::machinePath("/var/log/kernel.log");
    if (a.socket.empty()) a.socket = platform::simhost::socketPath();
}

// Blocked in every thread started after this; the main thread waits for them.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

bool plugInterfaces(SimMachine& machine, const HostArguments& a) {
    try {
        for (unsigned i = 0; i < a.interfaces; ++i) machine.addDefaultInterface();
        for (const auto& file : a.deviceFiles) machine.addInterface(platform::sim::loadDeviceFile(file));
        return true;
    } catch (const std::exception& e) {
        std::cerr << "muvx-simhost: " << e.what() << "\n";
        return false;
    }
}

// The booted machine's commands and bridge on its socket, until a stop signal.
int serve(SimMachine& machine, const HostArguments& a, const sigset_t& stopSignals) {
    ControlCommands commands(machine);
    // The bridge outlives the server's connections: their ends reach it.
    IOKitBridge bridge(a.unpublished);
    SimHostServer server(a.socket);
    commands.setStatusSource([&server] {
        const std::string held = FireWireDeviceAccess::holdersText();
        return "clients " + std::to_string(server.connectionCount()) + (held.empty() ? "" : "\n" + held);
    });
    serveControl(server, commands);
    serveIOKit(bridge, server, commands);
    // Plugged in before the socket opens: whoever reaches the host finds them.
    if (!plugInterfaces(machine, a)) return 1;
    std::string error;
    if (!server.start(&error)) {
        std::cerr << "muvx-simhost: " << error << "\n";
        return 1;
    }
    std::cerr << "muvx-simhost: machine root " << platform::machineRoot() << ", socket " << a.socket << "\n";

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::cerr << "muvx-simhost: stopping\n";
    server.stop();
    machine.shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"muvx-simhost: the simulated MUV X machine"};
    HostArguments arguments;
    addOptions(app, hostOptions(arguments));
    CLI11_PARSE(app, argc, argv);
    prepareMachineRoot(arguments);
    const sigset_t stopSignals = blockStopSignals();

    MachineOptions options;
    options.echoLog = true;
    options.logFile = arguments.logFile;
    SimMachine machine(options);
    if (!machine.boot()) {
        std::cerr << "muvx-simhost: the kernel did not boot (see " << arguments.logFile << ")\n";
        return 1;
    }
    return serve(machine, arguments, stopSignals);
}
