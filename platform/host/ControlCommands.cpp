/*
 * Turns a line of text into a CommandResult: run splits it into words, finds the first one in a
 * table of commands and calls that entry with all the words. The constructor fills the table
 * through addCommand, the same way in that other code uses, so a built-in command can be replaced
 * later. The handlers check their words first and then act on the SimMachine, which is held by
 * reference and has to outlive this object. Bad input comes back as a result with ok false, and
 * exceptions derived from std::exception are turned into the same form in run.
 */
#include "ControlCommands.h"

#include "VeskDeviceFile.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace platform::host {

namespace {

// Splits at any run of whitespace, so spaces at either end don't matter and a blank line gives no
// words. There is no quoting: a word, including the path after "file", cannot contain a space.
ControlCommands::Words words(const std::string& line) {
    std::istringstream in(line);
    ControlCommands::Words out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Pads to 16 digits, which with the prefix and the terminator takes 19 of the 24 characters.
// parseNumber accepts the result, so a GUID from "list" can be given back to "remove", "loader" or
// "notify".
std::string hexGuid(uint64_t guid) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", (unsigned long long)guid);
    return text;
}

CommandResult fail(const std::string& why) { return {false, why}; }

// A larger COUNT is refused with the usage text, not cut down to this.
constexpr uint64_t kMaxNotifyCount = 100000;

}  // namespace

ControlCommands::ControlCommands(SimMachine& machine) : m_Machine(machine) {
    using Handler = CommandResult (ControlCommands::*)(const Words&);
    // The order here is the order in "help". That puts two spaces before each usage text but not
    // before its further lines, so the second line of "loader" brings its full indentation of 30
    // spaces itself.
    const struct {
        const char* name;
        const char* usage;
        Handler handler;
    } builtIn[] = {
        {"status", "status                      buses, interfaces and clients", &ControlCommands::status},
        {"list", "list                        the interfaces: GUID, bus, model", &ControlCommands::list},
        {"add", "add [bus N] [file PATH]     plug in a default interface, or one from a device file",
         &ControlCommands::add},
        {"remove", "remove GUID                 unplug an interface", &ControlCommands::remove},
        {"reset", "reset [BUS]                 reset a bus (default 0)", &ControlCommands::reset},
        {"addbus", "addbus                      add a FireWire bus", &ControlCommands::addBus},
        {"loader",
         "loader GUID                 the interface's loader: operations, tests, last test mode,\n"
         "                              restarts",
         &ControlCommands::loader},
        {"notify", "notify GUID QUADLET [COUNT] the interface sends notification quadlets",
         &ControlCommands::notify},
        {"help", "help                        this text", &ControlCommands::help},
    };
    // The member pointer is copied into the lambda because the table is a local of the
    // constructor, while the command stays in m_Commands. The lambda also keeps this, so it is
    // tied to this very object.
    for (const auto& c : builtIn)
        addCommand(c.name, c.usage, [this, handler = c.handler](const Words& w) { return (this->*handler)(w); });
}

bool ControlCommands::parseNumber(const std::string& text, uint64_t* value) {
    if (text.empty()) return false;
    try {
        // Base 0 lets the prefix choose the base, so "10" gives 10 and "0x10" gives 16. For "12ab"
        // only 2 of 4 characters are used and the result is false, although *value is already 12;
        // callers may rely on it only after true.
        size_t used = 0;
        *value = std::stoull(text, &used, 0);
        // stoull accepts a minus sign and wraps the number round, so "-1" would otherwise pass as
        // the largest 64-bit value.
        return used == text.size() && text[0] != '-';
    } catch (const std::exception&) {
        // stoull throws both for text without a number and for one that doesn't fit in its type;
        // either is simply not a number here.
        return false;
    }
}

void ControlCommands::addCommand(const std::string& name, const std::string& usage, Command run) {
    auto there = std::find_if(m_Commands.begin(), m_Commands.end(),
                              [&name](const Entry& e) { return e.name == name; });
    if (there == m_Commands.end()) {
        m_Commands.push_back({name, usage, std::move(run)});
    } else {
        there->usage = usage;
        there->run = std::move(run);
    }
}

CommandResult ControlCommands::run(const std::string& line) {
    const Words w = words(line);
    // A blank line counts as a request for help and succeeds.
    if (w.empty()) return help(w);
    const std::string& name = w[0];
    auto command = std::find_if(m_Commands.begin(), m_Commands.end(),
                                [&name](const Entry& e) { return e.name == name; });
    if (command == m_Commands.end()) return fail("unknown command '" + name + "' (try: help)");
    // Handlers can let exceptions go: one from "add" whose text is "x" is reported as "add: x".
    // Anything not derived from std::exception passes through to the caller.
    try {
        return command->run(w);
    } catch (const std::exception& e) {
        return fail(name + ": " + e.what());
    }
}

CommandResult ControlCommands::help(const Words&) {
    std::string text = "commands:";
    for (const Entry& e : m_Commands) text += "\n  " + e.usage;
    return {true, text};
}

CommandResult ControlCommands::status(const Words&) {
    std::string text = "buses " + std::to_string(m_Machine.busCount()) + ", interfaces " +
                       std::to_string(m_Machine.interfaces().size());
    // Without a source set this is an empty function, and calling it would throw.
    if (m_Status) text += "\n" + m_Status();
    return {true, text};
}

CommandResult ControlCommands::list(const Words&) {
    std::string text;
    for (const auto& i : m_Machine.interfaces())
        text += hexGuid(i.guid) + " bus " + std::to_string(i.bus) + " " + i.model + "\n";
    // Drops the newline after the last interface. With no interfaces the text is empty, and
    // pop_back on an empty string is undefined.
    if (!text.empty()) text.pop_back();
    return {true, text};
}

CommandResult ControlCommands::add(const Words& w) {
    uint64_t bus = 0;
    std::string file;
    // Options come as pairs of keyword and value in any order, and a repeated one overrides the
    // earlier. A keyword left alone at the end, as in "add bus", is reported as needing a value.
    for (size_t i = 1; i < w.size(); i += 2) {
        if (i + 1 >= w.size()) return fail("add: " + w[i] + " needs a value");
        // A bus that is not a number falls through to the last return, so "add bus x" is answered
        // with "add: unexpected 'bus x'".
        if (w[i] == "bus" && parseNumber(w[i + 1], &bus)) continue;
        if (w[i] == "file") {
            file = w[i + 1];
            continue;
        }
        return fail("add: unexpected '" + w[i] + " " + w[i + 1] + "'");
    }
    // The file is loaded before addInterface is entered, so an exception while loading leaves the
    // machine without a new interface.
    auto device = file.empty() ? m_Machine.addDefaultInterface(bus)
                               : m_Machine.addInterface(platform::sim::loadDeviceFile(file), bus);
    return {true, "added " + hexGuid(device->guid()) + " on bus " + std::to_string(bus)};
}

CommandResult ControlCommands::remove(const Words& w) {
    uint64_t guid;
    // The word count is tested first, so w[1] exists when it is parsed, and guid is read only
    // after parseNumber has set it.
    if (w.size() != 2 || !parseNumber(w[1], &guid)) return fail("usage: remove GUID");
    if (!m_Machine.removeInterface(guid)) return fail("no interface " + hexGuid(guid));
    return {true, "removed " + hexGuid(guid)};
}

CommandResult ControlCommands::reset(const Words& w) {
    uint64_t bus = 0;
    if (w.size() > 2 || (w.size() == 2 && !parseNumber(w[1], &bus))) return fail("usage: reset [BUS]");
    m_Machine.resetBus(bus);
    return {true, "reset bus " + std::to_string(bus)};
}

CommandResult ControlCommands::addBus(const Words& w) {
    if (w.size() != 1) return fail("usage: addbus");
    return {true, "bus " + std::to_string(m_Machine.addBus())};
}

CommandResult ControlCommands::loader(const Words& w) {
    uint64_t guid;
    if (w.size() != 2 || !parseNumber(w[1], &guid)) return fail("usage: loader GUID");
    auto device = m_Machine.findInterface(guid);
    if (!device) return fail("no interface " + hexGuid(guid));
    // Taken once as a copy, so the three counters in the answer come from the same reading.
    const platform::sim::VeskCounters c = device->counters();
    return {true, "operations " + std::to_string(c.loaderOperations) + "\ntests " + std::to_string(c.loaderTests) +
                      "\ntest mode " + std::to_string(device->loaderTestMode()) + "\nrestarts " +
                      std::to_string(c.restarts)};
}

CommandResult ControlCommands::notify(const Words& w) {
    uint64_t guid, quadlet, count = 1;
    // The order matters: the count of words guards the indexing, and COUNT is parsed only when a
    // fourth word is there, otherwise it stays 1. The limit on quadlet makes the later cast exact;
    // without it 0x100000000 would be sent as 0.
    if (w.size() < 3 || w.size() > 4 || !parseNumber(w[1], &guid) || !parseNumber(w[2], &quadlet) ||
        quadlet > 0xFFFFFFFFu ||
        (w.size() == 4 && (!parseNumber(w[3], &count) || count == 0 || count > kMaxNotifyCount)))
        return fail("usage: notify GUID QUADLET [COUNT]");
    auto device = m_Machine.findInterface(guid);
    if (!device) return fail("no interface " + hexGuid(guid));
    device->notify(static_cast<uint32_t>(quadlet), count);
    return {true, "sent"};
}

}  // namespace platform::host
