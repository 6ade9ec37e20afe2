// Time from the start of the MUV X process to its main window showing the
// bus of five interfaces, against one muvx-simhost. Each iteration starts
// the panel (muvx-cpl-probe, the panel with its own watch) and stops the
// clock at its "shown" line. Needs an X display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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

// One start of the panel: seconds until it printed "shown"; negative when
// it ended without.
double startPanel() {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(MUVX_CPL_PROBE), nullptr};
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, MUVX_CPL_PROBE, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return -1;
    }
    FILE* lines = fdopen(out[0], "r");
    double seconds = -1;
    char line[4096];
    while (fgets(line, sizeof line, lines) != nullptr) {
        if (std::string(line) == "shown\n") {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            break;
        }
    }
    while (fgets(line, sizeof line, lines) != nullptr) {
    }
    fclose(lines);
    int status = 0;
    waitpid(pid, &status, 0);
    return seconds;
}

void BM_StartToBusShown(benchmark::State& state) {
    machine();
    for (auto _ : state) {
        const double seconds = startPanel();
        if (seconds < 0) {
            state.SkipWithError("the panel ended without showing the bus");
            break;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_StartToBusShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete &machine();
    return 0;
}
