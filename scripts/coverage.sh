#!/usr/bin/env bash
# Builds the console program and the unit tests with clang's source-based coverage in build/coverage, runs the
# whole CTest suite there, and reports line and branch coverage of parser/, engine/ and builtins/ (the report also
# goes to build/coverage/coverage.txt). Not part of CI: it takes a full build and test run.
# The build uses at most 8 jobs and the tests COVERAGE_JOBS (default 4) at a time, so that a shared machine stays
# usable.
# Usage: scripts/coverage.sh [ctest arguments, e.g. -R programs]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/coverage
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
build_jobs=$(nproc)
if ((build_jobs > 8)); then build_jobs=8; fi
cmake --build "$build" -j"$build_jobs"

rm -rf "$build/profiles"
mkdir -p "$build/profiles"
runner=()
if [[ -z "${DISPLAY:-}" ]] && command -v xvfb-run >/dev/null; then runner=(xvfb-run -a); fi
# every process writes a profile of its own; failed tests still count towards what ran
LLVM_PROFILE_FILE="$build/profiles/%p-%m.profraw" "${runner[@]}" ctest --test-dir "$build" -j"${COVERAGE_JOBS:-4}" --no-tests=error \
    "$@" </dev/null || true
llvm-profdata merge -sparse "$build"/profiles/*.profraw -o "$build/karovel.profdata"

objects=()
for binary in "$build"/karovel_cmd "$build"/karovel_win "$build"/karovel_trace "$build"/tests/unit_*; do
    if [[ -x "$binary" ]]; then
        if ((${#objects[@]} == 0)); then objects=("$binary"); else objects+=(-object "$binary"); fi
    fi
done
sources=()
for layer in parser engine builtins; do
    while IFS= read -r file; do sources+=("$file"); done < <(find "$root/$layer" -name '*.cpp' | sort)
done
llvm-cov report "${objects[@]}" -instr-profile="$build/karovel.profdata" "${sources[@]}" | tee "$build/coverage.txt"
