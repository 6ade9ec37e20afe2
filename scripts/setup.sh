#!/bin/sh
# Installs the Debian packages that building and testing MUV X need.
# Does nothing when they are all present. Runs apt-get as root, or through sudo.
#   setup.sh         what the normal and sanitizer builds need
#   setup.sh fuzz    also clang and its runtime with libFuzzer (MUVX_FUZZ)
set -eu

PACKAGES="build-essential cmake pkg-config git
libgtest-dev libgmock-dev libbenchmark-dev
libtinyxml2-dev libcli11-dev nlohmann-json3-dev
juce-modules-source libx11-dev xvfb xauth"
FUZZ_PACKAGES="clang libclang-rt-14-dev"

for extra in "$@"; do
    case "$extra" in
        fuzz) PACKAGES="$PACKAGES $FUZZ_PACKAGES" ;;
        *) echo "setup: unknown package set '$extra' (known: fuzz)" >&2; exit 2 ;;
    esac
done

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "setup: installing$missing" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
