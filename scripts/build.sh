#!/usr/bin/env bash
# Configures and builds one build configuration in build/<config>.
# Usage: scripts/build.sh [release|debug|asan|tsan] [arguments for cmake --build, e.g. --target karovel_cmd]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
shift || true

case "$config" in
    release) flags=(-DCMAKE_BUILD_TYPE=Release -DKAROVEL_BENCH=ON) ;;
    debug) flags=(-DCMAKE_BUILD_TYPE=Debug) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DKAROVEL_SANITIZE=address,undefined") ;;
    tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAROVEL_SANITIZE=thread) ;;
    *)
        echo "build.sh: unknown configuration '$config' (release, debug, asan, tsan)" >&2
        exit 2
        ;;
esac

cmake -S "$root" -B "$root/build/$config" "${flags[@]}"
cmake --build "$root/build/$config" -j"$(nproc)" "$@"
