// The kernel log behind IOLog. The simulated host echoes each line, with its
// uptime, to stderr and to a log file; tests read the lines back. As in a
// system log, stderr and the file get a line repeated in a row once, then
// "last message repeated N times" (when another line comes, or at the
// latest kRepeatWindowNs after the first repeat), and the file rotates.
// The lines kept in memory are every line as written.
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
    // When the next line would take the file past fileBytes, it moves to
    // path.0 (path.0 to path.1, and so on, up to oldFiles older files; the
    // oldest goes) and a new file starts.
    static void setFileRotation(uint64_t fileBytes, unsigned oldFiles);
    // Writes out a count of repeats still waiting.
    static void flush();

    static constexpr size_t kMaxLines = 100000;
    // At most 5 MiB of log files in all.
    static constexpr uint64_t kDefaultFileBytes = 1u << 20;
    static constexpr unsigned kDefaultOldFiles = 4;
    static constexpr uint64_t kRepeatWindowNs = 30ull * 1000000000ull;
};

}  // namespace platform
