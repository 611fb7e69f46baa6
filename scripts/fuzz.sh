#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, address and undefined sanitizers) in their own build directory
# (build/fuzz inside the checkout unless another is given), on every core, and runs each for a bounded time: the
# parser on the seed corpus of tests/fuzz/corpus for the given seconds, then the compiled file reader on
# tests/fuzz/dump_corpus for a third of them (at least 10). New inputs go to scratch corpora, crashes to the build
# directory (crash-*, timeout-*, oom-*); a crash ends the script with a non-zero status.
# Usage: scripts/fuzz.sh [seconds] [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build/fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAROVEL_TESTS=OFF -DKAROVEL_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build "$build" --target karovel_runner_cmd -j"$(nproc)"
# the console build's layer libraries, highest first, so that each finds what it uses in the ones after it
libraries=
for layer in runner tools builtins engine parser model values runtime platform; do
    libraries="$libraries $build/libkarovel_${layer}_cmd.a"
done
# shellcheck disable=SC2086
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -DKAROVEL_WINDOWED=0 \
    -Wall -Wextra -Wshadow -Werror -I"$root" "$root/tests/fuzz/parse_fuzzer.cpp" $libraries \
    -lpthread -o "$build/parse_fuzzer"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -DKAROVEL_WINDOWED=0 \
    -Wall -Wextra -Wshadow -Werror -I"$root" "$root/tests/fuzz/dump_fuzzer.cpp" $libraries \
    -lpthread -o "$build/dump_fuzzer"
dump_seconds=$((seconds / 3))
if [ "$dump_seconds" -lt 10 ]; then dump_seconds=10; fi

# imports are read relative to the current directory: a scratch directory with two files that import each other
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/dump_corpus"
printf 'Import b\nA(0,1) |: out(0) <- 1 :|\n' >"$work/a"
printf 'Import a\nB(1,1) |: out(0) <- in(0) :|\n' >"$work/b"
cd "$work"
# the target frees what it can of each program; what it cannot is left, so leaks are not checked
ASAN_OPTIONS=detect_leaks=0 "$build/parse_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -detect_leaks=0 \
    -artifact_prefix="$build/" "$work/corpus" "$root/tests/fuzz/corpus"
"$build/dump_fuzzer" -max_total_time="$dump_seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/dump-" "$work/dump_corpus" "$root/tests/fuzz/dump_corpus"
