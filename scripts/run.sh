#!/bin/sh
# Sets the machine up, builds, and runs the main job as a user meets it: the
# simulated machine (muvx-simhost, two default interfaces, its kernel log on
# the terminal) and the MUV X control panel connected to it, in your X
# display. Closing the panel, or Ctrl-C, stops both.
#
# Without an X display (DISPLAY unset) it says so and runs the simulated
# machine alone.
#
#   ./scripts/run.sh --screenshot [FILE]   runs the panel in an X server of
#       its own (xvfb-run) instead, writes a PNG of its main window once it
#       shows the bus (default build/screenshots/run.png), and stops.
#
# Other arguments go to muvx-simhost (try --help).
set -eu
cd "$(dirname "$0")/.."
screenshot=""
if [ "${1:-}" = "--screenshot" ]; then
    shift
    screenshot="$PWD/build/screenshots/run.png"
    case "${1:-}" in ""|-*) ;; *) screenshot=$1; shift ;; esac
fi

./scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" \
    --target muvx-simhost muvx-simctl muvx-cpl muvx-cpl-install muvx-cpl-probe
bin=build/release/platform/host
panel="build/release/host/tools/cpl/MUV X.app/Contents/MacOS/MUV X"

if [ -z "$screenshot" ] && [ -z "${DISPLAY:-}" ]; then
    echo "run.sh: no X display (DISPLAY is not set): running the simulated machine alone" >&2
    exec "$bin/muvx-simhost" "$@"
fi

"$bin/muvx-simhost" "$@" &
host=$!
trap 'kill "$host" 2>/dev/null; wait "$host" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
tries=0
until "$bin/muvx-simctl" status >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$host" 2>/dev/null; then
        echo "run.sh: muvx-simhost did not come up" >&2
        exit 1
    fi
    sleep 0.1
done

if [ -n "$screenshot" ]; then
    xvfb-run -a -s "-screen 0 1280x1024x24" build/release/host/tools/cpl/muvx-cpl-probe --screenshot "$screenshot"
else
    "$panel"
fi
