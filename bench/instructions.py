#!/usr/bin/env python3
"""Counts the instructions karovel_cmd spends per call and per entry of the recursive Fibonacci, with callgrind.

Wall times on a shared machine move by half from one minute to the next; instruction counts do not. The program is
bench/programs/fib.drune at two sizes, run with `-q -t 1` (no profile table, one thread, so no tick counter is read
per call). The difference between the two runs, divided by the difference in calls of Fib, is what one call costs,
with the start-up and the loading of the program taken out. The entries run per call come from karovel_trace (runs
over instances at two small sizes, the same difference), when it was built beside karovel_cmd.

    bench/instructions.py [--karovel PATH] [--sizes 18,22] [--args "-q -t 1"]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
FIB = os.path.join(BENCH_DIR, "programs", "fib.drune")
DEFAULT_KAROVEL = os.path.join(REPO_DIR, "build", "release", "karovel_cmd")


def fib_calls(n: int) -> int:
    """Calls of Fib that Fib[n] makes, itself included."""
    a, b = 1, 1  # calls of Fib[0] and Fib[1]
    for _ in range(n - 1):
        a, b = b, a + b + 1
    return b if n >= 1 else a


def program_of_size(n: int, scratch: str) -> str:
    with open(FIB, encoding="utf-8") as f:
        text = f.read()
    text, count = re.subn(r"(?<![\d.])27(?![\d.])", str(n), text)
    if count == 0:
        sys.exit(f"{FIB} does not hold its size 27")
    path = os.path.join(scratch, f"fib{n}.drune")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def instructions(karovel: str, args: list, program: str) -> int:
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", karovel, *args, program],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    found = re.search(r"Collected\s*:\s*(\d+)", done.stderr)
    if done.returncode != 0 or not found:
        sys.exit(f"callgrind run failed ({done.returncode}): {done.stderr[-500:]}")
    return int(found.group(1))


def runs_and_instances(trace: str, program: str, scratch: str):
    done = subprocess.run([trace, program, "-o", os.path.join(scratch, "trace.json")], capture_output=True, text=True,
                          cwd=scratch, stdin=subprocess.DEVNULL)
    found = re.search(r"trace: (\d+) runs, \d+ values along wires, (\d+) instances", done.stdout + done.stderr)
    return (int(found.group(1)), int(found.group(2))) if found else None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--karovel", default=os.environ.get("KAROVEL_CMD", DEFAULT_KAROVEL))
    parser.add_argument("--sizes", default="18,22", help="the two sizes of Fib to run (default 18,22)")
    parser.add_argument("--args", default="-q -t 1", help="karovel_cmd's options (default \"-q -t 1\")")
    args = parser.parse_args()
    if not shutil.which("valgrind"):
        sys.exit("valgrind is missing: apt-get install valgrind")
    small, large = (int(s) for s in args.sizes.split(","))
    options = args.args.split()
    with tempfile.TemporaryDirectory(prefix="karovel-instr-") as scratch:
        counts = {n: instructions(args.karovel, options, program_of_size(n, scratch)) for n in (small, large)}
        calls = fib_calls(large) - fib_calls(small)
        per_call = (counts[large] - counts[small]) / calls
        print(f"karovel_cmd {' '.join(options)}: Fib {small}: {counts[small]:,} instructions, "
              f"Fib {large}: {counts[large]:,}")
        print(f"instructions per call of Fib: {per_call:,.0f}")
        trace = os.path.join(os.path.dirname(os.path.abspath(args.karovel)), "karovel_trace")
        if os.access(trace, os.X_OK):
            a = runs_and_instances(trace, program_of_size(10, scratch), scratch)
            b = runs_and_instances(trace, program_of_size(12, scratch), scratch)
            if a and b:
                entries = (b[0] - a[0]) / (b[1] - a[1])
                print(f"entries run per call: {entries:.2f}; instructions per entry: {per_call / entries:,.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
