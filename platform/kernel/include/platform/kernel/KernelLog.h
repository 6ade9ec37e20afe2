// The kernel log behind IOLog. The simulated host echoes each line, with its
// uptime, to stderr and to a log file; tests read the lines back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class KernelLog {
public:
    // Appends text; every line of it, and any text after its last newline,
    // becomes one log line (without the newline).
    static void write(const std::string& text);

    // The lines since the last clear(), oldest first. Only the newest
    // kMaxLines are kept.
    static std::vector<std::string> lines();
    static void clear();
    static bool contains(const std::string& substring);

    // Waits until a line (already there, or written later) contains
    // substring; false when timeoutNs passes first on the machine's clock.
    static bool waitFor(const std::string& substring, uint64_t timeoutNs);

    // Echo of each line to stderr; off unless switched on.
    static void setEcho(bool on);
    // Appends each line to the file at path; an empty path stops that.
    // False when the file cannot be opened.
    static bool setFile(const std::string& path);

    static constexpr size_t kMaxLines = 100000;
};

}  // namespace platform
