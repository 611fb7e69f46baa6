#!/bin/sh
# Builds the parser fuzz target with clang (libFuzzer, address and undefined sanitizers) in its own build directory
# and runs it for a bounded time on the seed corpus of tests/fuzz/corpus. New inputs go to a scratch corpus, crashes
# to the build directory (crash-*, timeout-*, oom-*); a crash ends the script with a non-zero status.
# Usage: scripts/fuzz.sh [seconds] [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/../build-fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAROVEL_TESTS=OFF -DKAROVEL_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build "$build" --target karovel_core_cmd -j8
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -DKAROVEL_WINDOWED=0 \
    -Wall -Wextra -Wshadow -Werror -I"$root" "$root/tests/fuzz/parse_fuzzer.cpp" "$build/libkarovel_core_cmd.a" \
    -lpthread -o "$build/parse_fuzzer"

# imports are read relative to the current directory: a scratch directory with two files that import each other
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
printf 'Import b\nA(0,1) |: out(0) <- 1 :|\n' >"$work/a"
printf 'Import a\nB(1,1) |: out(0) <- in(0) :|\n' >"$work/b"
cd "$work"
# the target frees what it can of each program; what it cannot is left, so leaks are not checked
ASAN_OPTIONS=detect_leaks=0 "$build/parse_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -detect_leaks=0 \
    -artifact_prefix="$build/" "$work/corpus" "$root/tests/fuzz/corpus"
