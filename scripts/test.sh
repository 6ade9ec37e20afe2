#!/bin/sh
# Sets the machine up, then builds and runs every test: in a normal build,
# under the address and undefined-behaviour sanitizers, and under the thread
# sanitizer; then runs each fuzz target for a fixed number of inputs.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
JOBS=$(nproc)

build() {
    dir=$1; shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

# GUI tests (label gui) open windows: they run in an X server of their own.
gui_tests() {
    dir=$1; shift
    xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir "$dir" -L gui --output-on-failure "$@"
}

build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/release -j "$JOBS" --output-on-failure -LE gui
gui_tests build/release -j "$JOBS"

build build/asan -DCMAKE_BUILD_TYPE=Debug -DMUVX_SANITIZE=address,undefined -DMUVX_BENCHMARKS=OFF
ctest --test-dir build/asan -j "$JOBS" --output-on-failure -LE gui
gui_tests build/asan -j "$JOBS"

build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMUVX_SANITIZE=thread -DMUVX_BENCHMARKS=OFF
export TSAN_OPTIONS="suppressions=$(pwd)/scripts/tsan.supp"
ctest --test-dir build/tsan -j "$(( (JOBS + 2) / 3 ))" --output-on-failure -LE gui
gui_tests build/tsan -j "$(( (JOBS + 2) / 3 ))"

# The fuzz targets (clang and libFuzzer, with the address and
# undefined-behaviour sanitizers), each from its seeds for a fixed number of
# runs: about a minute in all.
./scripts/setup.sh fuzz
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DMUVX_FUZZ=ON -DMUVX_BENCHMARKS=OFF >/dev/null
cmake --build build/fuzz -j "$JOBS" --target fuzzers
./scripts/fuzz.sh
