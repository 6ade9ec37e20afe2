#!/bin/sh
# Runs the fuzz targets built in build/fuzz (MUVX_FUZZ=ON) from their seed
# corpora in fuzz/corpus, with their dictionaries from fuzz/dict.
#   scripts/fuzz.sh                      every target for its fixed number of runs (CI)
#   scripts/fuzz.sh TARGET [OPTION ...]  one target with libFuzzer options, e.g.
#                                        -runs=10000000 or -max_total_time=14400
# New inputs go to build/fuzz/found/TARGET when one target runs (a later run
# goes on from them) and to a folder that is then removed when all run; never
# into the seeds. Crashes go to build/fuzz/artifacts, each run's output to
# build/fuzz/logs/TARGET.log.
set -eu
cd "$(dirname "$0")/.."
BIN=build/fuzz/fuzz
OUT=build/fuzz

# name, runs in CI, options of its own. The targets that run the simulated
# machine keep leak detection off: its threads allocate between inputs,
# which makes libFuzzer scan the whole heap after nearly every input (the
# sanitizer builds of the tests look for leaks). The host's socket takes
# inputs of up to 64 KiB.
TARGETS="
device_file 60000
info_plist 60000
uninstaller 8000
receive_groups 30000 -detect_leaks=0
device_registers 30000 -detect_leaks=0
user_client 60000 -detect_leaks=0
host_frames 1500 -detect_leaks=0 -max_len=65536
device_layout 60000
image_file 15000
eap_block 800 -detect_leaks=0
"

# Scratch files of the targets (machine roots, sockets) in memory where possible.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then TMPDIR=/dev/shm; export TMPDIR; fi

# run NAME FOUND OPTION...: the target from its seeds and FOUND, where new inputs go.
run() {
    name=$1; found=$2; shift 2
    dict=""
    [ -f "fuzz/dict/$name.dict" ] && dict="-dict=fuzz/dict/$name.dict"
    mkdir -p "$found" "$OUT/artifacts" "$OUT/logs"
    # shellcheck disable=SC2086
    "$BIN/fuzz_$name" $dict -artifact_prefix="$OUT/artifacts/$name-" -print_final_stats=1 "$@" \
        "$found" "fuzz/corpus/$name" >"$OUT/logs/$name.log" 2>&1
}

options_of() {
    echo "$TARGETS" | while read -r name runs options; do
        [ "$name" = "$1" ] && echo "$runs $options"
    done
}

if [ $# -gt 0 ]; then
    name=$1; shift
    set -- $(options_of "$name" | cut -d' ' -f2-) "$@"
    [ -x "$BIN/fuzz_$name" ] || { echo "fuzz: no target fuzz_$name in $BIN" >&2; exit 2; }
    run "$name" "$OUT/found/$name" "$@" && status=0 || status=$?
    tail -n 20 "$OUT/logs/$name.log"
    exit $status
fi

found=$(mktemp -d)
trap 'rm -rf "$found"' EXIT
passed=0; failed=0
for name in $(echo "$TARGETS" | awk 'NF { print $1 }'); do
    set -- $(options_of "$name")
    runs=$1; shift
    start=$(date +%s)
    if run "$name" "$found/$name" -runs="$runs" "$@"; then
        passed=$((passed + 1))
        echo "fuzz: $name: $runs runs, no failure ($(( $(date +%s) - start )) s)"
    else
        failed=$((failed + 1))
        echo "fuzz: $name FAILED; the end of $OUT/logs/$name.log:"
        tail -n 60 "$OUT/logs/$name.log"
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
