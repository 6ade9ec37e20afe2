/*
 * Turns one line of text into an action on the machine and a text answer with a success flag. The
 * line is split into words, the first word picks the command, and commands registered from outside
 * are looked up before the built-in ones. Wrong arguments give a usage or reason text, and a
 * standard exception thrown by a command becomes a failed result instead of reaching the caller.
 */
#include "ControlCommands.h"

#include "VeskDeviceFile.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace platform::host {

namespace {

// Splits at whitespace and knows no quoting, so a path with a space becomes two words: "add file
// /a b" ends in "b needs a value".
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Padded to 16 digits, so 0x1f prints as 0x000000000000001f; with prefix and terminator that takes
// 19 of the 24 bytes.
std::string hexGuid(uint64_t guid) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", (unsigned long long)guid);
    return text;
}

CommandResult fail(const std::string& why) { return {false, why}; }

}  // namespace

// A false result may still have written *value ("12x" stores 12), so callers use the number only
// after true.
bool ControlCommands::parseNumber(const std::string& text, uint64_t* value) {
    if (text.empty()) return false;
    try {
        size_t used = 0;
        *value = std::stoull(text, &used, 0);
        // stoull stops quietly at the first foreign character, so "12x" uses 2 of 3 and is
        // refused. It also accepts a minus sign and wraps, turning "-1" into the largest 64-bit
        // value, hence the sign test.
        return used == text.size() && text[0] != '-';
    } catch (const std::exception&) {
        // Text without digits and numbers beyond 64 bits both arrive here as exceptions.
        return false;
    }
}

const char* ControlCommands::help() {
    return "commands:\n"
           "  status                      buses, interfaces and clients\n"
           "  list                        the interfaces: GUID, bus, model\n"
           "  add [bus N] [file PATH]     plug in a default interface, or one from a device file\n"
           "  remove GUID                 unplug an interface\n"
           "  reset [BUS]                 reset a bus (default 0)\n"
           "  addbus                      add a FireWire bus\n"
           "  loader GUID                 the interface's loader: operations, tests, last test mode,\n"
           "                              restarts\n"
           "  notify GUID QUADLET [COUNT] the interface sends notification quadlets\n"
           "  help                        this text";
}

void ControlCommands::addCommand(const std::string& name, const std::string& usage, Command run) {
    m_Commands[name] = std::move(run);
    m_Usage += "\n  " + usage;
}

CommandResult ControlCommands::run(const std::string& line) {
    std::vector<std::string> w = words(line);
    // A blank line gets the help text and counts as success. "help" is tested before the
    // registered commands, so they can't replace it.
    if (w.empty() || w[0] == "help") return {true, help() + m_Usage};
    const std::string& command = w[0];

    try {
        auto extra = m_Commands.find(command);
        // Called inside the try, so a registered command may throw and still yield a failed
        // result.
        if (extra != m_Commands.end()) return extra->second(w);
        if (command == "status") {
            std::string text = "buses " + std::to_string(m_Machine.busCount()) + ", interfaces " +
                               std::to_string(m_Machine.interfaces().size());
            // The source is optional; calling an empty std::function would throw and fail the
            // whole command.
            if (m_Status) text += "\n" + m_Status();
            return {true, text};
        }
        if (command == "list") {
            std::string text;
            for (const auto& i : m_Machine.interfaces())
                text += hexGuid(i.guid) + " bus " + std::to_string(i.bus) + " " + i.model + "\n";
            // Drops the last line break; with no interfaces the text is empty, and pop_back on an
            // empty string is undefined.
            if (!text.empty()) text.pop_back();
            return {true, text};
        }
        if (command == "add") {
            uint64_t bus = 0;
            std::string file;
            // Arguments come in key and value pairs after the command name: in "add bus 1 file x",
            // i is 1 for the bus and 3 for the file. Order is free, and a repeated key takes its
            // last value.
            for (size_t i = 1; i < w.size(); i += 2) {
                if (i + 1 >= w.size()) return fail("add: " + w[i] + " needs a value");
                // A bus value that isn't a number falls through to the "unexpected" answer below.
                if (w[i] == "bus" && parseNumber(w[i + 1], &bus)) continue;
                if (w[i] == "file") {
                    file = w[i + 1];
                    continue;
                }
                return fail("add: unexpected '" + w[i] + " " + w[i + 1] + "'");
            }
            auto device = file.empty()
                              ? m_Machine.addDefaultInterface(bus)
                              : m_Machine.addInterface(platform::sim::loadDeviceFile(file), bus);
            return {true, "added " + hexGuid(device->guid()) + " on bus " + std::to_string(bus)};
        }
        if (command == "remove") {
            uint64_t guid;
            // The word count is tested first, so w[1] exists when it is parsed, and guid is set
            // whenever the code goes on.
            if (w.size() != 2 || !parseNumber(w[1], &guid)) return fail("usage: remove GUID");
            if (!m_Machine.removeInterface(guid)) return fail("no interface " + hexGuid(guid));
            return {true, "removed " + hexGuid(guid)};
        }
        if (command == "reset") {
            uint64_t bus = 0;
            // A lone "reset" skips the parsing and keeps bus 0.
            if (w.size() > 2 || (w.size() == 2 && !parseNumber(w[1], &bus)))
                return fail("usage: reset [BUS]");
            m_Machine.resetBus(bus);
            return {true, "reset bus " + std::to_string(bus)};
        }
        if (command == "addbus") {
            if (w.size() != 1) return fail("usage: addbus");
            return {true, "bus " + std::to_string(m_Machine.addBus())};
        }
        if (command == "loader") {
            uint64_t guid;
            if (w.size() != 2 || !parseNumber(w[1], &guid)) return fail("usage: loader GUID");
            auto device = m_Machine.findInterface(guid);
            if (!device) return fail("no interface " + hexGuid(guid));
            const platform::sim::VeskCounters c = device->counters();
            return {true, "operations " + std::to_string(c.loaderOperations) + "\ntests " +
                              std::to_string(c.loaderTests) + "\ntest mode " +
                              std::to_string(device->loaderTestMode()) + "\nrestarts " +
                              std::to_string(c.restarts)};
        }
        if (command == "notify") {
            uint64_t guid, quadlet, count = 1;
            // The tests run left to right, so a word is read only once the count shows it exists.
            // The quadlet must fit 32 bits, which keeps the cast below lossless: 0xFFFFFFFF
            // passes, 0x100000000 doesn't. COUNT may run from 1 to 100000.
            if (w.size() < 3 || w.size() > 4 || !parseNumber(w[1], &guid) ||
                !parseNumber(w[2], &quadlet) || quadlet > 0xFFFFFFFFu ||
                (w.size() == 4 && (!parseNumber(w[3], &count) || count == 0 || count > 100000)))
                return fail("usage: notify GUID QUADLET [COUNT]");
            auto device = m_Machine.findInterface(guid);
            if (!device) return fail("no interface " + hexGuid(guid));
            device->notify(static_cast<uint32_t>(quadlet), count);
            return {true, "sent"};
        }
    } catch (const std::exception& e) {
        return fail(command + ": " + e.what());
    }
    return fail("unknown command '" + command + "' (try: help)");
}

}  // namespace platform::host
