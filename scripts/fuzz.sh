#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, address and undefined sanitizers, the test hooks) in their own build
# directory (build/fuzz inside the checkout unless another is given), and runs each for a bounded time: the parser
# on the seed corpus of tests/fuzz/corpus and every program test for half the given seconds, the program runner
# (load and run) on the same seeds with tests/fuzz/program.dict for the other half, then the compiled file reader
# on tests/fuzz/dump_corpus for a third of them (at least 10). New inputs go to scratch corpora, crashes to the
# build directory (crash-*, timeout-*, oom-*); a crash ends the script with a non-zero status.
# With 0 seconds it only builds the targets. The build uses at most 8 jobs, as the machine is shared.
# Usage: scripts/fuzz.sh [seconds] [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build/fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAROVEL_TESTS=OFF -DCMAKE_CXX_FLAGS=-DKAROVEL_TEST_HOOKS=1 -DKAROVEL_SANITIZE=fuzzer-no-link,address,undefined \
    >/dev/null
jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then jobs=8; fi
cmake --build "$build" --target karovel_runner_cmd -j"$jobs"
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
# shellcheck disable=SC2086
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -DKAROVEL_WINDOWED=0 \
    -DKAROVEL_TEST_HOOKS=1 -Wall -Wextra -Wshadow -Werror -I"$root" "$root/tests/fuzz/program_fuzzer.cpp" $libraries \
    -lpthread -o "$build/program_fuzzer"
if [ "$seconds" -eq 0 ]; then exit 0; fi
parse_seconds=$(((seconds + 1) / 2))
program_seconds=$((seconds / 2))
if [ "$program_seconds" -lt 10 ]; then program_seconds=10; fi
dump_seconds=$((seconds / 3))
if [ "$dump_seconds" -lt 10 ]; then dump_seconds=10; fi

# imports are read relative to the current directory: a scratch directory with two files that import each other
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/dump_corpus" "$work/program_corpus" "$work/program_seeds"
# every program test is a seed of the program runner (copied flat: a corpus is one directory per argument)
find "$root/tests/programs" -name '*.drune' | while read -r f; do
    cp "$f" "$work/program_seeds/$(printf '%s' "$f" | md5sum | cut -c1-16).drune"
done
printf 'Import b\nA(0,1) |: out(0) <- 1 :|\n' >"$work/a"
printf 'Import a\nB(1,1) |: out(0) <- in(0) :|\n' >"$work/b"
cd "$work"
# the target frees each program with all it grew; leaks are not checked, as in the long runs
ASAN_OPTIONS=detect_leaks=0 "$build/parse_fuzzer" -max_total_time="$parse_seconds" -timeout=10 -rss_limit_mb=4096 -detect_leaks=0 \
    -artifact_prefix="$build/" "$work/corpus" "$root/tests/fuzz/corpus" "$work/program_seeds"
# a run stopped by its call budget or out of memory leaves its unfinished instances, so leaks are not checked
# either, and memory grows with such inputs: in a child process (-fork) that is started again when it reaches the
# limit; single blocks above 256 MiB are refused, which the target takes as the run's end out of memory
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=256 "$build/program_fuzzer" \
    -fork=1 -ignore_ooms=1 -ignore_timeouts=0 -max_total_time="$program_seconds" -timeout=20 -rss_limit_mb=2048 \
    -detect_leaks=0 \
    -dict="$root/tests/fuzz/program.dict" -artifact_prefix="$build/program-" \
    "$work/program_corpus" "$root/tests/fuzz/corpus" "$work/program_seeds"
"$build/dump_fuzzer" -max_total_time="$dump_seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/dump-" "$work/dump_corpus" "$root/tests/fuzz/dump_corpus"
