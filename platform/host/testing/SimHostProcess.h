// muvx-simhost as a child process of a test, in a fresh machine root of
// its own under /tmp (removed again when the process object goes), with
// muvx-simctl to drive it. Its standard error goes to simhost.err there.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Eventually.h"

namespace platform::host::testing {

// The tests' one waiting helper, as the tests of the simulated host name it.
using platform::testing::eventually;

class SimHostProcess {
public:
    SimHostProcess() {
        char pattern[] = "/tmp/muvx-simhost-XXXXXX";
        if (mkdtemp(pattern)) m_Root = pattern;
    }
    ~SimHostProcess() {
        stop();
        if (!m_Root.empty()) std::filesystem::remove_all(m_Root);
    }
    SimHostProcess(const SimHostProcess&) = delete;
    SimHostProcess& operator=(const SimHostProcess&) = delete;

    // Starts muvx-simhost with args after --machine-root; false when the
    // root or the process could not be made. The socket may not be up yet.
    bool start(const std::vector<std::string>& args = {}) {
        if (m_Root.empty() || m_Pid > 0) return false;
        std::vector<std::string> argv = {MUVX_SIMHOST, "--machine-root", m_Root};
        argv.insert(argv.end(), args.begin(), args.end());
        m_Pid = fork();
        if (m_Pid < 0) return false;
        if (m_Pid == 0) {
            std::freopen(errorFile().c_str(), "w", stderr);
            std::vector<char*> pointers;
            for (std::string& a : argv) pointers.push_back(a.data());
            pointers.push_back(nullptr);
            execv(MUVX_SIMHOST, pointers.data());
            _exit(127);
        }
        return true;
    }

    // SIGTERM and wait; true when it ran (or had already ended) and exited 0.
    bool stop() {
        if (m_Pid <= 0) return m_Exited;
        ::kill(m_Pid, SIGTERM);
        int status = 0;
        waitpid(m_Pid, &status, 0);
        m_Pid = -1;
        m_Exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return m_Exited;
    }

    // SIGKILL and wait: the host dies without a word. True when it ran; it
    // may be started again on the same root.
    bool kill() {
        if (m_Pid <= 0) return false;
        ::kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
        m_Pid = -1;
        m_Exited = false;
        return true;
    }

    // Waits for the host to end by itself: its exit status; -1 when a
    // signal ended it or it was not started, -2 when it runs on past the
    // tests' bound (stop() then ends it).
    int wait() {
        if (m_Pid <= 0) return -1;
        int status = 0;
        if (!eventually([&] { return waitpid(m_Pid, &status, WNOHANG) == m_Pid; })) return -2;
        m_Pid = -1;
        m_Exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Runs muvx-simctl against this host; its exit status, and its output
    // (standard output and error) in *output.
    int simctl(const std::string& args, std::string* output = nullptr) const {
        std::string command = std::string(MUVX_SIMCTL) + " --machine-root " + m_Root + " " + args + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return -1;
        std::string text;
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
        int status = pclose(pipe);
        if (output) *output = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The driver's service as programs see it: start() with these arguments
    // leaves it unpublished; publishing again at run time gives a further
    // service backed by the same driver (the driver itself runs one), and
    // terminating takes the newest one away while the driver goes on.
    static std::vector<std::string> withoutDriverService() { return {"--unpublished", "MUVVESK"}; }
    // The driver registers its service a moment after the host comes up.
    bool publishDriverService() const {
        return eventually([&] { return simctl("service publish MUVVESK") == 0; });
    }
    bool terminateDriverService() const { return simctl("service terminate MUVVESK") == 0; }

    // A fault plan for user-client calls ("fault ..." of muvx-simctl help).
    bool fault(const std::string& plan) const { return simctl("fault " + plan) == 0; }

    const std::string& root() const { return m_Root; }
    std::string socket() const { return m_Root + "/var/run/muvx-simhost.sock"; }
    // The whole kernel log, oldest first, across the files it rotated into.
    std::string kernelLog() const {
        const std::string path = m_Root + "/var/log/kernel.log";
        std::string text = read(path);
        for (int i = 0; std::filesystem::exists(path + "." + std::to_string(i)); ++i)
            text = read(path + "." + std::to_string(i)) + text;
        return text;
    }
    std::string errors() const { return read(errorFile()); }

private:
    std::string errorFile() const { return m_Root + "/simhost.err"; }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_Root;
    pid_t m_Pid = -1;
    bool m_Exited = false;
};

}  // namespace platform::host::testing
