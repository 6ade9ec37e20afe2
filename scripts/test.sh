#!/bin/sh
# Sets the machine up, then builds and runs every test: once in a normal build,
# once under the address and undefined-behaviour sanitizers.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
JOBS=$(nproc)

run() {
    dir=$1; shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
    ctest --test-dir "$dir" -j "$JOBS" --output-on-failure
}

run build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run build/asan -DCMAKE_BUILD_TYPE=Debug -DMUVX_SANITIZE=address,undefined -DMUVX_BENCHMARKS=OFF
