// The simulated host's control commands, one text line each, as the
// command-line client sends them: plug and unplug interfaces, reset a bus,
// inject device notifications, and show what is there.
#pragma once

#include "SimMachine.h"

#include <functional>
#include <string>
#include <vector>

namespace platform::host {

struct CommandResult {
    bool ok;
    std::string text;
};

class ControlCommands {
public:
    // With the machine's own commands and "help".
    explicit ControlCommands(SimMachine& machine);
    ControlCommands(const ControlCommands&) = delete;
    ControlCommands& operator=(const ControlCommands&) = delete;

    // Extra lines for "status" (e.g. the connected clients).
    void setStatusSource(std::function<std::string()> source) { m_Status = std::move(source); }

    // A command: its words (the name first) go to run; usage is its line in
    // "help", which lists the commands in the order they came. A name that
    // is there already keeps its place and takes the new command and usage.
    using Words = std::vector<std::string>;
    using Command = std::function<CommandResult(const Words& words)>;
    void addCommand(const std::string& name, const std::string& usage, Command run);

    // An exception from the command is its failure, with its name.
    CommandResult run(const std::string& line);

    // Whole numbers in decimal or 0x-hex; anything else is refused.
    static bool parseNumber(const std::string& text, uint64_t* value);

private:
    struct Entry {
        std::string name;
        std::string usage;
        Command run;
    };

    CommandResult help(const Words& w);
    CommandResult status(const Words& w);
    CommandResult list(const Words& w);
    CommandResult add(const Words& w);
    CommandResult remove(const Words& w);
    CommandResult reset(const Words& w);
    CommandResult addBus(const Words& w);
    CommandResult loader(const Words& w);
    CommandResult notify(const Words& w);

    SimMachine& m_Machine;
    std::function<std::string()> m_Status;
    std::vector<Entry> m_Commands;
};

}  // namespace platform::host
