// Boots and shuts down the kernel layer inside a process: the simulated
// host, or a test that runs kernel code without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace kernel {

struct BootOptions {
    bool echoLog = false;         // kernel log lines to stderr
    std::string logFile;          // and to this file, when not empty
    std::vector<std::string> driverPlists;  // Info.plists for the catalogue
};

class Kernel {
public:
    // Creates the registry root and IOResources, registers IOResources (its
    // personalities match once the catalogue has them) and loads the given
    // drivers. False (logged) when a plist cannot be used or the kernel runs.
    static bool boot(const BootOptions& options = {});

    // Terminates every service, waits for matching and termination to end,
    // joins the service threads, releases the shared work loop and empties
    // the catalogue. A driver start still blocked delays it.
    static void shutdown();

    static bool isRunning();
};

}  // namespace kernel
}  // namespace platform
