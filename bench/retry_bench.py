#!/usr/bin/env python3
"""Retries under contention: transfers between two variables of one store, all started at once by a binary fan-out
(bench/programs/fan_bank.drune), run by karovel_cmd on 1 and on 8 threads. Shows, per thread count, the median and
worst wall time of the runs, the retries per transfer ("retrying transaction" lines over transfers) and whether the
totals came out exact. Targets: at most 2 retries per transfer on average with 8 threads, and the 8-thread median
within 3 times the 1-thread one.

  bench/retry_bench.py [--runs 5] [--transfers 1000] [--karovel build/release/karovel_cmd] [--timeout 60]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(HERE, "programs", "fan_bank.drune")
OPENING = 1000000


def run_once(exe, program, threads, timeout):
    """Wall seconds, retry lines and the totals line of one run, or None when it did not end in time."""
    start = time.monotonic()
    try:
        done = subprocess.run([exe, "-t", str(threads), program], capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    seconds = time.monotonic() - start
    lines = done.stdout.decode("latin-1").splitlines()
    retries = sum(1 for line in lines if line == "retrying transaction")
    totals = next((line for line in lines if line.startswith("a ")), "")
    return seconds, retries, totals, done.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--transfers", type=int, default=1000)
    parser.add_argument("--karovel", default=os.environ.get("KAROVEL_CMD",
                                                            os.path.join(HERE, "..", "build", "release",
                                                                         "karovel_cmd")))
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    with open(PROGRAM) as f:
        text = f.read().replace("Fan[1000]", f"Fan[{args.transfers}]")
    expected = f"a {OPENING - args.transfers} b {args.transfers}"
    medians = {}
    worst_retries = {}
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "fan_bank.drune")
        with open(program, "w") as f:
            f.write(text)
        print(f"{args.transfers} transfers, {args.runs} runs each")
        print(f"{'threads':>7} {'median s':>9} {'worst s':>8} {'retries/transfer':>17} {'worst':>6}  totals")
        for threads in (1, 8):
            times, per_transfer, bad = [], [], 0
            for _ in range(args.runs):
                result = run_once(args.karovel, program, threads, args.timeout)
                if result is None:
                    bad += 1
                    print(f"  -t {threads}: no end within {args.timeout} s")
                    continue
                seconds, retries, totals, status = result
                if status != 0 or totals != expected:
                    bad += 1
                    print(f"  -t {threads}: status {status}, totals '{totals}'")
                times.append(seconds)
                per_transfer.append(retries / args.transfers)
            if not times:
                failed = True
                continue
            medians[threads] = statistics.median(times)
            worst_retries[threads] = max(per_transfer)
            print(f"{threads:>7} {medians[threads]:>9.3f} {max(times):>8.3f} {statistics.mean(per_transfer):>17.2f} "
                  f"{max(per_transfer):>6.2f}  {'exact' if bad == 0 else f'{bad} runs wrong'}")
            failed |= bad > 0
    if 1 in medians and 8 in medians:
        ratio = medians[8] / medians[1]
        print(f"8 threads / 1 thread: {ratio:.2f} (target at most 3)  "
              f"{'MET' if ratio <= 3 else 'NOT MET'}")
        print(f"retries per transfer on 8 threads, worst run: {worst_retries[8]:.2f} (target at most 2)  "
              f"{'MET' if worst_retries[8] <= 2 else 'NOT MET'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
