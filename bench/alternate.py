#!/usr/bin/env python3
"""Times two or more karovel_cmd binaries on one program, alternating them run by run on one CPU.

On the shared machine a run's time moves by a third from one minute to the next, and two identical binaries run
side by side on two cores differ as much. What stays comparable is two runs close in time on the same core: each
round runs every binary once on the CPU given (the order reversed every other round), and each binary's time is
set against the first binary's in the same round. The median of those ratios is the figure to judge a change by;
the quartiles say how far the rounds spread. A binary that is the first one copied shows what noise looks like.

    bench/alternate.py OLD NEW [MORE...] [--rounds 41] [--cpu 7] [--program bench/programs/fib.drune]
                       [--args "-q -t 1"]

Times are CPU seconds of the process (user + system, from wait4), which a descheduled moment does not inflate;
wall time is shown beside them. The load average is printed before and after.
"""

import argparse
import os
import shlex
import statistics
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PROGRAM = os.path.join(BENCH_DIR, "programs", "fib.drune")


def load_average() -> str:
    with open("/proc/loadavg", encoding="ascii") as f:
        return " ".join(f.read().split()[:3])


def run_once(binary: str, args: list[str], program: str) -> tuple[float, float]:
    """CPU and wall seconds of one run, which must end with status 0."""
    with open(os.devnull, "w", encoding="ascii") as devnull:
        started = time.perf_counter()
        process = subprocess.Popen([binary, *args, program], stdout=devnull)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
    if status != 0:
        sys.exit(f"{binary} {' '.join(args)} {program}: status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime + usage.ru_stime, wall


def quartiles(values: list[float]) -> tuple[float, float, float]:
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 4], statistics.median(ordered), ordered[(3 * n) // 4]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+", help="karovel_cmd binaries; the first is the one to compare with")
    parser.add_argument("--rounds", type=int, default=41)
    parser.add_argument("--cpu", type=int, default=None, help="the CPU to run on (default: the last one)")
    parser.add_argument("--program", default=DEFAULT_PROGRAM)
    parser.add_argument("--args", default="-q -t 1", help="karovel_cmd's options before the program")
    options = parser.parse_args()

    cpu = options.cpu if options.cpu is not None else max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    args = shlex.split(options.args)
    cpu_times: dict[str, list[float]] = {b: [] for b in options.binaries}
    wall_times: dict[str, list[float]] = {b: [] for b in options.binaries}
    load_before = load_average()
    for round_number in range(options.rounds):
        order = options.binaries if round_number % 2 == 0 else options.binaries[::-1]
        for binary in order:
            cpu_time, wall = run_once(binary, args, options.program)
            cpu_times[binary].append(cpu_time)
            wall_times[binary].append(wall)
    load_after = load_average()

    first = options.binaries[0]
    print(f"{options.rounds} rounds on CPU {cpu} of {os.path.basename(options.program)} {options.args}; "
          f"load {load_before} -> {load_after}")
    print(f"{'binary':<28} {'cpu median':>10} {'fastest':>8} {'wall median':>11} {'ratio to first: median':>23} "
          f"{'quartiles':>13}")
    for binary in options.binaries:
        ratios = [new / old for new, old in zip(cpu_times[binary], cpu_times[first])]
        low, middle, high = quartiles(ratios)
        print(f"{binary[-28:]:<28} {statistics.median(cpu_times[binary]) * 1000:8.1f}ms "
              f"{min(cpu_times[binary]) * 1000:6.1f}ms {statistics.median(wall_times[binary]) * 1000:9.1f}ms "
              f"{middle:23.3f} {low:6.3f} {high:6.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
