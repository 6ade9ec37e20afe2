// Running the tools the uninstaller relies on, and reading what they print.
#pragma once

#include <Security/Authorization.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace uninstaller {

// The longest line of tool output handled, counted with its delimiter.
constexpr size_t kLineLimit = 1023;

struct SplitOutput {
    std::vector<std::string> lines;         // delimiters removed
    std::vector<std::string> overLong;      // dropped whole
    std::optional<std::string> unfinished;  // dropped: a failed tool's last line, left without its delimiter
};

// Splits a tool's output at delimiter. A line over kLineLimit is dropped
// whole: cut into pieces, its tail could read as a path of its own. Unless
// the tool finished cleanly, a last line without its delimiter is dropped
// too: the tool may have stopped in the middle of a name.
SplitOutput splitOutput(const std::string& bytes, char delimiter, bool finished);

struct ListingRequest {
    const char* tool;                 // Mac path
    std::vector<std::string> args;
    char delimiter = '\n';
    const char* keepOnly = nullptr;   // keep only the lines that contain this
    bool discardErrors = false;
};

struct Listing {
    bool started = false;
    bool complete = false;  // exited with status 0 and no line was dropped
    std::vector<std::string> lines;
};

// Logs the command, runs the tool to its end and keeps its lines, logging
// over-long lines and a failed or unstartable tool. Nothing acts on a line
// before the tool is done, so no other child of ours runs meanwhile.
Listing list(const ListingRequest& request);

// Runs a tool with administrator rights and waits for it. Returns an empty
// string on success, else what went wrong.
std::string runPrivileged(AuthorizationRef authorization, const char* tool, const std::vector<std::string>& args);

// The tool and its arguments joined by blanks, as the log shows a command.
std::string commandText(const char* tool, const std::vector<std::string>& args);

// Text from outside made safe for a one-line log entry: control bytes are
// written as escapes ("\n", "\x1b").
std::string shown(const std::string& text);

}  // namespace uninstaller
