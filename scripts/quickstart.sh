#!/usr/bin/env bash
# From a fresh Debian machine to a first run: installs what is missing, builds both programs (Release) and runs
# examples/hello.drune with karovel_cmd.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install_deps.sh
scripts/build.sh release --target karovel_cmd karovel_win

if [[ -f examples/hello.drune ]]; then
    exec build/release/karovel_cmd examples/hello.drune
fi
# Without the example there is nothing to run yet; show the command line instead.
build/release/karovel_cmd || true
