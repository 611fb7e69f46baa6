#!/usr/bin/env bash
# Runs every program test with a given worker thread count, through a stand-in for karovel_cmd that puts `-t N`
# before the program file of every run whose words do not choose a count themselves. The program tests run on the
# default count otherwise; this is how they are checked on 1, 2, 4 and 8 threads.
# Usage: scripts/program_tests_on_threads.sh THREADS [release|asan|tsan] [name filter, a grep pattern]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
threads=${1:?thread count}
config=${2:-release}
filter=${3:-.}
build=$root/build/$config
exe=${KAROVEL_EXE:-$build/karovel_cmd}
[ -x "$exe" ] || { echo "no $exe: build it with scripts/build.sh $config" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat > "$scratch/karovel_cmd" <<WRAP
#!/usr/bin/env bash
words=("\$@")
chosen=()
i=0
if [ "\${words[0]:-}" = "-q" ]; then chosen+=(-q); i=1; fi
case "\${words[\$i]:-}" in
    -t|-h|--help|-v) ;;
    *) chosen+=(-t $threads) ;;
esac
exec "$exe" "\${chosen[@]}" "\${words[@]:\$i}"
WRAP
chmod +x "$scratch/karovel_cmd"

memory=--check-memory
[ "$config" = release ] || memory=
find "$root/tests/programs" -mindepth 2 -maxdepth 2 -name '*.drune' | sort | grep -E "$filter" > "$scratch/cases" || true
run_case() {
    local case=$1 base=${1%.drune}
    if [ -e "$base.peer.py" ]; then
        python3 "$root/tests/run_peer_test.py" --exe "$scratch/karovel_cmd" --timeout 120 "$case"
    else
        python3 "$root/tests/run_program_test.py" --exe "$scratch/karovel_cmd" --dump-exe "$build/karovel_dump" \
            $memory --timeout 120 "$case"
    fi > "$scratch/$(echo "$case" | tr / _).log" 2>&1 || { echo "FAILED: $case"; cat "$scratch/$(echo "$case" | tr / _).log" | tail -20; return 1; }
}
export -f run_case
export root scratch build memory
failed=0
xargs -P 8 -I{} bash -c 'run_case "$@"' _ {} < "$scratch/cases" || failed=1
total=$(wc -l < "$scratch/cases")
echo "program tests on $threads threads ($config): $total run, $([ $failed = 0 ] && echo all passed || echo some FAILED)"
exit $failed
