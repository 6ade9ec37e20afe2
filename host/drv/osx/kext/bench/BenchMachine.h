// A simulated machine with the driver loaded, for benchmarks: booted once
// per program, in the benchmark's own process.
#pragma once

#include "SimMachine.h"
#include "VeskInterfaceDevice.h"

#include <IOKit/IOService.h>
#include <platform/kernel/KernelLog.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace muvvesk_bench {

// Boots and waits for the interface service; null with *error set when
// either fails. MUVX_BENCH_ECHO_LOG=1 shows the kernel log.
inline std::unique_ptr<platform::host::SimMachine> bootMachine(std::string* error) {
    platform::KernelLog::clear();
    platform::host::MachineOptions options;
    options.echoLog = std::getenv("MUVX_BENCH_ECHO_LOG") != nullptr;
    auto machine = std::make_unique<platform::host::SimMachine>(options);
    if (!machine->boot()) {
        *error = "the simulated machine did not boot";
        return nullptr;
    }
    OSDictionary* matching = IOService::serviceMatching("MUVVESK");
    IOService* service = IOService::waitForMatchingService(matching, 30ull * 1000 * 1000 * 1000);
    matching->release();
    if (!service || !gpMUVVESK) {
        *error = "the driver did not start";
        return nullptr;
    }
    service->release();
    return machine;
}

// CPU time of the calling thread: the benchmark's, whatever the
// simulated machine's threads do meanwhile.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The work's real-time period (period_us) and the share of it one
// iteration's CPU time takes (load_pct), cpuSeconds being the whole run's.
inline void setLoadCounters(benchmark::State& state, double cpuSeconds, double periodUs) {
    state.counters["period_us"] = periodUs;
    if (state.iterations() > 0)
        state.counters["load_pct"] = 100 * cpuSeconds / (double(state.iterations()) * periodUs * 1e-6);
}

// The benchmarks' main: bench.start() brings the machine up (an error text,
// empty on success, which the benchmarks then report), bench.stop() takes
// it down after the run.
template <class Bench>
int runBenchmarks(int argc, char** argv, const char* program, Bench& bench, std::string& startError) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    startError = bench.start();
    if (!startError.empty()) std::fprintf(stderr, "%s: %s\n", program, startError.c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench.stop();
    return startError.empty() ? 0 : 1;
}

}  // namespace muvvesk_bench
