#!/bin/sh
# Sets the machine up, then builds and runs every test: in a normal build,
# under the address and undefined-behaviour sanitizers, and under the thread
# sanitizer.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
JOBS=$(nproc)

build() {
    dir=$1; shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/release -j "$JOBS" --output-on-failure

build build/asan -DCMAKE_BUILD_TYPE=Debug -DMUVX_SANITIZE=address,undefined -DMUVX_BENCHMARKS=OFF
ctest --test-dir build/asan -j "$JOBS" --output-on-failure

# The thread sanitizer slows the simulated machine below real time: the
# tests that stream for long stretches against the interfaces' own clocks
# run in the builds above only, and fewer tests run at once.
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMUVX_SANITIZE=thread -DMUVX_BENCHMARKS=OFF
TSAN_OPTIONS="suppressions=$(pwd)/scripts/tsan.supp" \
    ctest --test-dir build/tsan -j "$(( (JOBS + 2) / 3 ))" --output-on-failure \
    -E 'TimingE2ETest|HostSendsThreeDataPacketsInEveryFourCycles|LoopbackTest'
