// The simulated host's control commands, one text line each, as the
// command-line client sends them: plug and unplug interfaces, reset a bus,
// inject device notifications, and show what is there.
#pragma once

#include "SimMachine.h"

#include <functional>
#include <string>

namespace platform::host {

struct CommandResult {
    bool ok;
    std::string text;
};

class ControlCommands {
public:
    explicit ControlCommands(SimMachine& machine) : m_Machine(machine) {}

    // Extra lines for "status" (e.g. the connected clients).
    void setStatusSource(std::function<std::string()> source) { m_Status = std::move(source); }

    CommandResult run(const std::string& line);

    static const char* help();

private:
    SimMachine& m_Machine;
    std::function<std::string()> m_Status;
};

}  // namespace platform::host
