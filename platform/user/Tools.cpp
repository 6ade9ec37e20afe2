/*
 * Finds and starts command-line tools that are asked for by their Mac paths. toolPath accepts only
 * the paths in kTools and turns each into an executable on the host. spawnTool runs it with the
 * Mac path as argv[0] and an environment naming the current machine root, then hands the pid and
 * any output pipe to the caller. Failures come back as errno values.
 */
#include <platform/user/Tools.h>

#include "MachineRoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

struct KnownTool {
    const char* macPath;
    bool ours;  // a stand-in of this project, else the host's own program
};

constexpr KnownTool kTools[] = {
    {"/usr/bin/lsbom", true},
    {"/usr/sbin/pkgutil", true},
    {"/usr/bin/find", false},
    {"/usr/bin/grep", false},
    {"/bin/rm", false},
};

const KnownTool* known(const std::string& macPath) {
    for (const KnownTool& tool : kTools)
        if (macPath == tool.macPath) return &tool;
    return nullptr;
}

bool executable(const std::string& path) {
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::string baseName(const std::string& path) {
    // For "/usr/bin/find" the last slash is at 8, so the name starts at 9: "find". Without a
    // slash, npos + 1 wraps to 0 and the whole string is kept.
    return path.substr(path.rfind('/') + 1);
}

// Our environment with MUVX_MACHINE_ROOT replaced by this process's root.
std::vector<std::string> childEnvironment() {
    static const std::string kKey = "MUVX_MACHINE_ROOT=";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kKey.c_str(), kKey.size()) != 0) env.emplace_back(*e);
    env.push_back(kKey + machineRoot());
    return env;
}

// posix_spawn wants arrays that end in null. The pointers lead into the given strings, which must
// stay alive and unchanged while they are used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string toolPath(const std::string& macPath) {
    const KnownTool* tool = known(macPath);
    if (!tool) return {};
    std::string name = baseName(macPath);
    // A tool in this directory wins over both kinds below; if it is missing there, the search goes
    // on.
    if (const char* dir = std::getenv("MUVX_TOOL_DIR"); dir && *dir) {
        std::string candidate = std::string(dir) + "/" + name;
        if (executable(candidate)) return candidate;
    }
    if (tool->ours) {
        std::string candidate = std::string(MUVX_USER_TOOL_DIR) + "/" + name;
        return executable(candidate) ? candidate : std::string();
    }
    if (executable(macPath)) return macPath;
    // Covers hosts that keep the program elsewhere: "/bin/rm" is tried as "/usr/bin/rm".
    std::string candidate = "/usr/bin/" + name;
    return executable(candidate) ? candidate : std::string();
}

int spawnTool(const std::string& macPath, const std::vector<std::string>& args,
              const ToolOptions& options, SpawnedTool* tool) {
    std::string path = toolPath(macPath);
    if (path.empty()) return ENOENT;

    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 makes as
    // its standard output.
    if (options.captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) return errno;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.captureOutput) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (options.discardErrors)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argv{macPath};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = childEnvironment();
    std::vector<char*> argvPtrs = pointers(argv);
    std::vector<char*> envPtrs = pointers(env);

    pid_t pid = -1;
    int err = posix_spawn(&pid, path.c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or a reader would never see the end of the output.
    if (options.captureOutput) close(pipeFds[1]);
    if (err != 0) {
        if (options.captureOutput) close(pipeFds[0]);
        return err;
    }
    tool->pid = pid;
    tool->output = options.captureOutput ? pipeFds[0] : -1;
    return 0;
}

}  // namespace platform
