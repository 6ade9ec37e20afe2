// Time from the start of the MUV X process to its main window showing the
// bus of five interfaces, and from a click on its close button to the end
// of the process, against one muvx-simhost. Each iteration starts the panel
// (muvx-cpl-probe, the panel with its own watch) and stops the clock at its
// "shown" line, or from its "closing" line to its exit. Needs an X
// display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "DriverIdle.h"
#include "MachineRoot.h"
#include "SimHostProcess.h"
#include "SimHostProtocol.h"

extern char** environ;

namespace {

using platform::host::testing::SimHostProcess;

constexpr uint32_t kInterfaces = 5;

// The machine, started once for every iteration.
SimHostProcess& machine() {
    static SimHostProcess* host = [] {
        auto* h = new SimHostProcess();
        if (!h->start({"-n", std::to_string(kInterfaces)})) std::abort();
        platform::host::testing::eventually([h] {
            const int fd = platform::simhost::connectToHost(h->socket());
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        });
        setenv("MUVX_SIMHOST_SOCKET", h->socket().c_str(), 1);
        setenv("MUVX_MACHINE_ROOT", h->root().c_str(), 1);
        platform::setMachineRoot(h->root());
        if (!platform::host::testing::waitDriverIdle(kInterfaces)) std::abort();
        const std::filesystem::path resources = h->root() + "/Applications/MUV X.app/Contents";
        std::filesystem::create_directories(resources);
        std::filesystem::copy(MUVX_CPL_RESOURCES, resources / "Resources", std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(h->root() + "/Library/Preferences");
        return h;
    }();
    return *host;
}

// One run of the panel with these arguments: seconds from its start until
// it printed "shown", and from its "closing" line (a user's click on the
// close button) until the process ended; negative for a line it never
// printed.
struct PanelRun {
    double shown = -1;
    double closed = -1;
};

PanelRun runPanel(std::vector<std::string> args) {
    PanelRun run;
    int out[2];
    if (pipe(out) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), MUVX_CPL_PROBE);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const int spawned = posix_spawn(&pid, MUVX_CPL_PROBE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    FILE* lines = fdopen(out[0], "r");
    std::optional<Clock::time_point> closing;
    char line[4096];
    while (fgets(line, sizeof line, lines) != nullptr) {
        if (std::string(line) == "shown\n")
            run.shown = std::chrono::duration<double>(Clock::now() - start).count();
        if (std::string(line) == "closing\n") closing = Clock::now();
    }
    fclose(lines);
    int status = 0;
    waitpid(pid, &status, 0);
    if (closing && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        run.closed = std::chrono::duration<double>(Clock::now() - *closing).count();
    return run;
}

void BM_StartToBusShown(benchmark::State& state) {
    machine();
    for (auto _ : state) {
        const double seconds = runPanel({}).shown;
        if (seconds < 0) {
            state.SkipWithError("the panel ended without showing the bus");
            break;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_StartToBusShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// From the click on the close button of a panel that has shown the bus for
// a second to the end of its process (settings saved, the library closed).
void BM_CloseToExit(benchmark::State& state) {
    machine();
    for (auto _ : state) {
        const double seconds = runPanel({"--stay", "1000"}).closed;
        if (seconds < 0) {
            state.SkipWithError("the panel did not close and end well");
            break;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_CloseToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete &machine();
    return 0;
}
