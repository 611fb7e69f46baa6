#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite in every build configuration below.
# Usage: scripts/test.sh [config...]   (default: all of CONFIGS)
set -euo pipefail

# The configurations of scripts/build.sh that the suite runs in, in this order; "fuzz" is a bounded run of the
# fuzz targets (FUZZ_SECONDS, default 60), first so that the suite still ends with CTest's summary.
CONFIGS=(fuzz release asan tsan)

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if (($# > 0)); then
    CONFIGS=("$@")
fi

scripts/install_deps.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The windowed build's tests need a display; give them a virtual one when there is none.
ctest_runner=()
if [[ -z "${DISPLAY:-}" ]] && command -v xvfb-run >/dev/null; then
    ctest_runner=(xvfb-run -a)
fi

# The thread sanitizer cannot map its shadow memory under some kernels' address randomisation; runs without it are
# otherwise the same.
no_randomisation=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    no_randomisation=(setarch "$(uname -m)" -R)
fi

failed=()
for config in "${CONFIGS[@]}"; do
    if [[ "$config" == fuzz ]]; then
        echo "=== fuzz: ${FUZZ_SECONDS:-60} seconds ==="
        if ! scripts/fuzz.sh "${FUZZ_SECONDS:-60}" build/fuzz </dev/null; then
            failed+=("fuzz")
        fi
        continue
    fi
    runner=("${ctest_runner[@]}")
    if [[ "$config" == tsan ]]; then
        runner+=("${no_randomisation[@]}")
    fi
    echo "=== $config: build ==="
    if ! scripts/build.sh "$config"; then
        failed+=("$config (build)")
        continue
    fi
    echo "=== $config: tests ==="
    if ! "${runner[@]}" ctest --test-dir "build/$config" --output-on-failure --no-tests=error -j"$(nproc)" \
        </dev/null; then
        failed+=("$config")
    fi
done

if ((${#failed[@]} > 0)); then
    echo "test.sh: failed in: ${failed[*]}" >&2
    exit 1
fi
