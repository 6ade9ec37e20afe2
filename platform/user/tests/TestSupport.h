// Helpers for tests that run programs in a fresh temporary folder.
#pragma once

#include <string>
#include <vector>

namespace platform::testing {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes. Links inside are removed, never followed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct ProgramRun {
    int exitStatus = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

struct ProgramOptions {
    // "NAME=VALUE" sets a variable, a bare "NAME" removes it, in order; the
    // rest of the test's environment is passed on.
    std::vector<std::string> env;
    std::string input;       // standard input
    std::string workingDir;  // empty: the test's own
};

// Runs a program directly and waits for it.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const ProgramOptions& options = {});

void writeFile(const std::string& path, const std::string& content, bool executable = false);
std::string readFile(const std::string& path);

}  // namespace platform::testing
