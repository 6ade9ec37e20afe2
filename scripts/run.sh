#!/bin/sh
# Sets the machine up, builds, and runs the simulated machine with two default
# interfaces. Its kernel log goes to the terminal; Ctrl-C stops it.
# Extra arguments go to muvx-simhost (try --help).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target muvx-simhost muvx-simctl
exec build/release/platform/host/muvx-simhost "$@"
