/*
 * Starts a program as a child process with chosen arguments, environment, input and folder, and
 * collects its exit status and output. The child's standard streams are files in a temporary
 * folder, not pipes, so a long output cannot block it. The input is written before the start and
 * the outputs are read only after the child has ended, while the folder still exists. Failures to
 * start, wait or write are thrown.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::testing {
namespace {

// Without an equals sign find gives npos, so the whole entry is the name.
std::string nameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// The test's environment with the changes applied in order.
std::vector<std::string> environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
        // Old entries go first, so a setting replaces and never doubles a variable. A bare name
        // stops at the removal: "A=1" followed by "A" leaves A unset.
        std::string name = nameOf(change);
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return nameOf(e) == name; }),
                  env.end());
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// The pointers lead into the given strings, which must stay alive and unchanged while they are
// used. The null at the end marks where the array stops.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "muvx-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir() {
    // The form taking an error code is used because a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const ProgramOptions& options) {
    TempDir io;
    std::string in = io.path() + "/in", out = io.path() + "/out", err = io.path() + "/err";
    writeFile(in, options.input);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());

    // By convention the first argument is the program's own path.
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment(options.env);
    std::vector<char*> argvPtrs = pointers(argv), envPtrs = pointers(env);
    pid_t pid;
    int spawnError = posix_spawn(&pid, path.c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error and need not set errno.
    if (spawnError != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawnError));

    int status = 0;
    // A signal can interrupt the wait, which is then repeated.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
    ProgramRun run;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

void writeFile(const std::string& path, const std::string& content, bool executable) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // Flushing here brings out a failed write that the destructor would swallow.
    if (!(file << content).flush()) throw std::runtime_error("cannot write " + path);
    if (executable) chmod(path.c_str(), 0755);
}

// A file that cannot be opened reads as empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace platform::testing
