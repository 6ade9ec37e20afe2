// The simulated host's control commands, one text line each, as the
// command-line client sends them: plug and unplug interfaces, reset a bus,
// inject device notifications, and show what is there.
#pragma once

#include "SimMachine.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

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

    // A further command: its words (the name first) go to run; usage is its
    // line in "help".
    using Command = std::function<CommandResult(const std::vector<std::string>& words)>;
    void addCommand(const std::string& name, const std::string& usage, Command run);

    CommandResult run(const std::string& line);

    static const char* help();
    // Whole numbers in decimal or 0x-hex; anything else is refused.
    static bool parseNumber(const std::string& text, uint64_t* value);

private:
    SimMachine& m_Machine;
    std::function<std::string()> m_Status;
    std::map<std::string, Command> m_Commands;
    std::string m_Usage;
};

}  // namespace platform::host
