#!/usr/bin/env bash
# Installs what building and testing need on Debian, and does nothing when all of it is there already.
set -euo pipefail

PACKAGES=(
    build-essential cmake g++ python3
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev  # the fuzz targets
    libfltk1.3-dev libx11-dev # the windowed build's windows and message boxes
    xvfb xauth xdotool        # the windowed build's tests, in a virtual X server
    x11-apps                  # xwd, for the window example's screenshot (scripts/window_screenshot.py)
    netcat-openbsd curl wrk   # real clients of the network tests and the load benchmark
    graphviz                  # karovel_graph -T svg and its test
)

if ! command -v dpkg-query >/dev/null; then
    echo "install_deps.sh: no dpkg here; install by hand: ${PACKAGES[*]}" >&2
    exit 0
fi

missing=()
for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    else
        sudo "$@"
    fi
}

echo "Installing: ${missing[*]}"
as_root env DEBIAN_FRONTEND=noninteractive apt-get update
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" </dev/null
