#include "ToolOutput.h"

#include <platform/user/Tools.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace uninstaller {
namespace {

constexpr size_t kShownPrefixOfDropped = 64;  // of a line dropped, the part logged

std::string readAll(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read without the output having ended; leaving the loop here
        // would cut the listing short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// Waits for a child; false with *status unset when there was none to wait for.
bool reap(pid_t pid, int* status) {
    pid_t got;
    while ((got = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
    return got >= 0;
}

std::string statusText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

bool cleanExit(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes the lines out of split by moving them, so split.lines holds nothing useful afterwards. The
// keepOnly filter runs after the length check, which means an over-long line is logged even if the
// filter would have skipped it.
void keep(const ListingRequest& request, SplitOutput& split, Listing& listing) {
    for (const std::string& line : split.overLong)
        std::fprintf(stderr, "MUV X Uninstaller: Ignoring an over-long line (%zu bytes) from %s: %s...\n",
                     line.size(), request.tool, shown(line.substr(0, kShownPrefixOfDropped)).c_str());
    if (split.unfinished)
        std::fprintf(stderr, "MUV X Uninstaller: Ignoring the unfinished last line from %s: %s\n", request.tool,
                     shown(split.unfinished->substr(0, kShownPrefixOfDropped)).c_str());
    for (std::string& line : split.lines)
        if (!request.keepOnly || line.find(request.keepOnly) != std::string::npos)
            listing.lines.push_back(std::move(line));
}

}  // namespace

SplitOutput splitOutput(const std::string& bytes, char delimiter, bool finished) {
    SplitOutput out;
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find(delimiter, start);
        // The count includes the delimiter when there is one: 1022 characters and a newline make
        // 1023 and are kept, while 1023 characters and a newline make 1024 and are dropped. It is
        // also the step to the next line, so start always advances, even over an empty line.
        size_t counted = (end == std::string::npos ? bytes.size() : end + 1) - start;
        std::string line = bytes.substr(start, (end == std::string::npos ? bytes.size() : end) - start);
        start += counted;
        if (end == std::string::npos && !finished) out.unfinished = std::move(line);
        else (counted > kLineLimit ? out.overLong : out.lines).push_back(std::move(line));
    }
    return out;
}

Listing list(const ListingRequest& request) {
    std::fprintf(stderr, "MUV X Uninstaller: command: \"%s\"\n", commandText(request.tool, request.args).c_str());
    Listing listing;
    platform::ToolOptions options;
    options.captureOutput = true;
    options.discardErrors = request.discardErrors;
    platform::SpawnedTool tool;
    if (int err = platform::spawnTool(request.tool, request.args, options, &tool); err != 0) {
        std::fprintf(stderr, "MUV X Uninstaller: could not start %s (%s)\n", request.tool, std::strerror(err));
        return listing;
    }
    listing.started = true;
    // Reading comes before waiting. A tool that fills the pipe blocks until someone reads, so
    // waiting for its exit first could hang both processes.
    std::string bytes = readAll(tool.output);
    close(tool.output);
    int status = 0;
    if (!reap(tool.pid, &status)) {
        std::fprintf(stderr, "MUV X Uninstaller: lost track of %s\n", request.tool);
        return listing;
    }
    if (!cleanExit(status))
        std::fprintf(stderr, "MUV X Uninstaller: %s failed (%s)\n", request.tool, statusText(status).c_str());
    SplitOutput split = splitOutput(bytes, request.delimiter, cleanExit(status));
    // A failed tool's whole lines are still returned; callers must look at complete before they
    // treat the list as full.
    listing.complete = cleanExit(status) && split.overLong.empty();
    keep(request, split, listing);
    return listing;
}

std::string runPrivileged(AuthorizationRef authorization, const char* tool, const std::vector<std::string>& args) {
    // The pointers borrow the strings in args, which outlive the call, and the array must end in a
    // null pointer.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    OSStatus err = AuthorizationExecuteWithPrivileges(authorization, tool, kAuthorizationFlagDefaults, argv.data(),
                                                      nullptr);
    if (err != errAuthorizationSuccess) return "authorization error " + std::to_string(err);
    // No process id comes back; every listing tool has been waited for by
    // now, so the privileged tool is our only child.
    int status = 0;
    if (!reap(-1, &status)) return "the tool could not be waited for";
    return cleanExit(status) ? std::string() : statusText(status);
}

std::string commandText(const char* tool, const std::vector<std::string>& args) {
    std::string text = tool;
    for (const std::string& a : args) text += " " + a;
    return shown(text);
}

std::string shown(const std::string& text) {
    std::string out;
    // Unsigned, so that the bytes of UTF-8 characters, 0x80 and up, are not taken for negative
    // values below 0x20 and escaped.
    for (unsigned char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace uninstaller
