#!/usr/bin/env python3
"""Runs the Drune programs of bench/programs/ and the same algorithms in Python 3 and Lua 5.4 side by side.

Each benchmark's variants run in turn, round after round (the order reversed every other round, so a slow drift of
the machine falls on all of them alike). A run counts only when it ends with status 0 and printed the expected
result line: karovel_cmd prints its own progress lines and profile table on the same output, so the line is looked
for among them. The table gives the median wall time of the counted runs, the peak resident memory of the worst
run, and each variant's time as a multiple of Lua's and Python's. The targets are judged at the end.

    bench/compare_programs.py [--runs N] [--quick] [--only NAME,...] [--karovel PATH]
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
PROGRAMS_DIR = os.path.join(BENCH_DIR, "programs")
REPO_DIR = os.path.dirname(BENCH_DIR)
DEFAULT_KAROVEL = os.path.join(REPO_DIR, "build", "release", "karovel_cmd")


def fibonacci(n: int) -> int:
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a


@dataclass
class Benchmark:
    name: str
    program: str  # base name of the files in bench/programs/
    size: int
    quick_size: int
    expected: Callable[[int], str]
    # Drune variants: label -> thread count (None: the --threads count); a label with -q runs in quiet mode, which
    # prints no profile table and so reads no tick counter per call
    drune_threads: dict
    description: str
    # a loop that carries a collection: Drune also runs at a tenth of the size, to see the time grow linearly
    carries: bool = False


BENCHMARKS = [
    Benchmark("fib", "fib", 27, 20, lambda n: f"Fib {n} = {fibonacci(n)}",
              {"drune -t 1": 1, "drune -q -t 1": 1, "drune -q -t 4": 4, "drune -q -t 8": 8},
              "recursive Fibonacci"),
    Benchmark("pfib", "pfib", 30, 22, lambda n: f"Fib {n} = {fibonacci(n)}",
              {"drune -q -t 1": 1, "drune -q -t 4": 4, "drune -q -t 8": 8},
              "parallel Fibonacci (both calls of a level independent)"),
    Benchmark("deep", "deep", 1000000, 100000, lambda n: f"Depth = {n}", {"drune -q -t 1": 1, "drune -q -t 4": 4},
              "counting recursion, calls deep"),
    Benchmark("list", "list", 100000, 10000, lambda n: f"List length = {n}, last = {n - 1}", {"drune -t 1": 1},
              "List of Whole Numbers by Append"),
    Benchmark("string", "string", 100000, 10000, lambda n: f"String length = {n}", {"drune -t 1": 1},
              "String by appends"),
    Benchmark("list_loop", "list_loop", 100000, 10000, lambda n: f"List length = {n}",
              {"drune -t 1": 1, "drune -t {T}": None}, "List carried through a loop, one Append a step", True),
    Benchmark("string_loop", "string_loop", 100000, 10000, lambda n: f"String length = {2 * n}",
              {"drune -t 1": 1, "drune -t {T}": None}, "String carried through a loop, \"ab\" appended a step", True),
    Benchmark("dict_loop", "dict_loop", 100000, 10000, lambda n: f"Dictionary length = {n}",
              {"drune -t 1": 1, "drune -t {T}": None}, "Dictionary carried through a loop, one key a step", True),
]

TENTH = "drune -t 1 at 1/10"
LOOP_PEAK_MIB = 150
DEEP_PEAK_MIB = 200


@dataclass
class Variant:
    label: str
    argv: list
    runs: list = field(default_factory=list)  # (seconds, peak KB) of the counted runs
    failure: Optional[str] = None
    expected: Optional[str] = None  # the result line, when it is not the benchmark's own

    def median(self) -> Optional[float]:
        return statistics.median(s for s, _ in self.runs) if self.runs and not self.failure else None

    def peak_kb(self) -> Optional[int]:
        return max(kb for _, kb in self.runs) if self.runs and not self.failure else None


@dataclass
class RunResult:
    seconds: float
    peak_kb: int
    status: int
    stdout: str
    timed_out: bool


def run_once(argv: list, timeout: float, time_tool: str) -> RunResult:
    """Runs argv under GNU time, with its output in a file.

    A child's own peak memory (wait4) would count the copy of this script that the child is until it runs the
    program, some 16 MiB; GNU time is small, so the peak it reports for its own child is the program's.
    """
    with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile("r") as memory, \
            open(os.devnull, "rb") as devnull:
        start = time.perf_counter()
        proc = subprocess.Popen([time_tool, "-f", "%M", "-o", memory.name, *argv], stdin=devnull, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        timed_out = threading.Event()

        def kill_group():
            timed_out.set()
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(timeout, kill_group)
        timer.start()
        try:
            proc.wait()
        finally:
            timer.cancel()
        seconds = time.perf_counter() - start
        out.seek(0)
        text = out.read().decode("utf-8", errors="replace")
        peaks = [int(line) for line in memory.read().split() if line.isdigit()]
    return RunResult(seconds, peaks[-1] if peaks else 0, proc.returncode, text, timed_out.is_set())


def judge_run(result: RunResult, expected_line: str, timeout: float) -> Optional[str]:
    """Returns why the run does not count, or None."""
    if result.timed_out:
        return f"no result within {timeout:g} s"
    if result.status != 0:
        return f"status {result.status}: {last_lines(result.stdout)}"
    if expected_line not in result.stdout.splitlines():
        return f"expected the line {expected_line!r}, got: {last_lines(result.stdout)}"
    return None


def last_lines(text: str, count: int = 3) -> str:
    lines = [line for line in text.splitlines() if line.strip()]
    return " | ".join(lines[-count:]) if lines else "(no output)"


def is_root() -> bool:
    return hasattr(os, "geteuid") and os.geteuid() == 0


def apt_install(package: str) -> bool:
    if not is_root() or not shutil.which("apt-get"):
        return False
    print(f"installing the Debian package {package} ...", flush=True)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.call(["apt-get", "install", "-y", "-q", package], env=env, **quiet) == 0:
        return True
    subprocess.call(["apt-get", "update", "-q"], env=env, **quiet)
    return subprocess.call(["apt-get", "install", "-y", "-q", package], env=env, **quiet) == 0


def find_python(given: Optional[str]) -> str:
    if given:
        return given
    # Debian's own Python, so that the figures do not depend on whichever Python runs this script.
    if os.path.exists("/usr/bin/python3") or apt_install("python3") and os.path.exists("/usr/bin/python3"):
        return "/usr/bin/python3"
    print(f"note: Debian's python3 is not there and could not be installed; using {sys.executable}")
    return sys.executable


def find_time() -> str:
    if not os.access("/usr/bin/time", os.X_OK) and not apt_install("time"):
        sys.exit("GNU time (/usr/bin/time) is missing and could not be installed: run as root with apt-get")
    return "/usr/bin/time"


def find_lua(given: Optional[str]) -> str:
    if given:
        return given
    lua = shutil.which("lua5.4")
    if not lua and apt_install("lua5.4"):
        lua = shutil.which("lua5.4")
    if not lua:
        sys.exit("lua5.4 is missing and could not be installed: run as root with apt-get, or give --lua PATH")
    return lua


def version_of(argv: list) -> str:
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    return (done.stdout + done.stderr).strip().splitlines()[0] if (done.stdout + done.stderr).strip() else "?"


def build_type_of(karovel: str) -> str:
    cache = os.path.join(os.path.dirname(os.path.abspath(karovel)), "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8") as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "(none)"
    except OSError:
        pass
    return "unknown"


def drune_program(bench: Benchmark, size: int, scratch: str) -> str:
    """The program file to run: the one in bench/programs/, or a copy with the size changed for --quick."""
    path = os.path.join(PROGRAMS_DIR, bench.program + ".drune")
    if size == bench.size:
        return path
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text, count = re.subn(rf"(?<![\d.]){bench.size}(?![\d.])", str(size), text)
    if count == 0:
        sys.exit(f"{path} does not hold its size {bench.size}")
    os.makedirs(scratch, exist_ok=True)
    copy = os.path.join(scratch, bench.program + ".drune")
    with open(copy, "w", encoding="utf-8") as f:
        f.write(text)
    return copy


def make_variants(bench: Benchmark, size: int, tools: dict, threads: int, scratch: str) -> list:
    program = drune_program(bench, size, scratch)
    variants = []
    for label, count in bench.drune_threads.items():
        count = threads if count is None else count
        quiet = ["-q"] if " -q " in f" {label} " else []
        variants.append(Variant(label.replace("{T}", str(threads)),
                                [tools["karovel"], *quiet, "-t", str(count), program]))
    if bench.carries:
        tenth = drune_program(bench, size // 10, os.path.join(scratch, "tenth"))
        variants.append(Variant(TENTH, [tools["karovel"], "-t", "1", tenth], expected=bench.expected(size // 10)))
    for label, tool, ext in (("python3", "python", "py"), ("lua5.4", "lua", "lua")):
        variants.append(Variant(label, [tools[tool], os.path.join(PROGRAMS_DIR, f"{bench.program}.{ext}"), str(size)]))
    return variants


def run_benchmark(bench: Benchmark, variants: list, size: int, runs: int, timeout: float, time_tool: str) -> None:
    expected = bench.expected(size)
    for round_number in range(runs):
        order = variants if round_number % 2 == 0 else list(reversed(variants))
        for variant in order:
            if variant.failure:
                continue
            result = run_once(variant.argv, timeout, time_tool)
            variant.failure = judge_run(result, variant.expected or expected, timeout)
            if not variant.failure:
                variant.runs.append((result.seconds, result.peak_kb))
        print(f"  {bench.name}: round {round_number + 1}/{runs} done", flush=True)


def ratio_text(value: Optional[float], base: Optional[float]) -> str:
    if value is None or base is None or base <= 0:
        return "-"
    return f"{value / base:.1f}x"


def print_table(results: list) -> None:
    header = f"{'benchmark':<11} {'size':>8} {'variant':<18} {'median s':>9} {'min s':>8} {'peak MiB':>9} " \
             f"{'vs Lua':>8} {'vs Python':>9}"
    print(header)
    print("-" * len(header))
    for bench, size, variants in results:
        by_label = {v.label: v for v in variants}
        lua, python = by_label["lua5.4"].median(), by_label["python3"].median()
        for i, v in enumerate(variants):
            name = bench.name if i == 0 else ""
            shown_size = f"{size:,}" if i == 0 else ""
            if v.failure:
                print(f"{name:<11} {shown_size:>8} {v.label:<18} FAILED: {v.failure}")
                continue
            minimum = min(s for s, _ in v.runs)
            print(f"{name:<11} {shown_size:>8} {v.label:<18} {v.median():>9.3f} {minimum:>8.3f} "
                  f"{v.peak_kb() / 1024:>9.1f} {ratio_text(v.median(), lua):>8} {ratio_text(v.median(), python):>9}")


def judge_targets(results: list, threads: int) -> list:
    """Returns (met or None when it cannot be judged, text) for each target whose benchmark ran."""
    found = {bench.name: {v.label: v for v in variants} for bench, _, variants in results}
    verdicts = []
    if "fib" in found:
        lua = found["fib"]["lua5.4"]
        for label, most in (("drune -t 1", 8.0), ("drune -q -t 1", 5.0), ("drune -q -t 4", 2.0),
                            ("drune -q -t 8", 1.2)):
            drune = found["fib"][label]
            goal = f"Fib 27 with `{label[6:]}` takes at most {most:g} times Lua's time"
            if drune.failure or lua.failure:
                verdicts.append((False, f"{goal}: a run failed ({drune.failure or lua.failure})"))
                continue
            ratio = drune.median() / lua.median()
            verdicts.append((ratio <= most, f"{goal}: {ratio:.1f} times ({drune.median():.3f} s against "
                                            f"{lua.median():.3f} s)"))
    if "pfib" in found:
        one = found["pfib"]["drune -q -t 1"]
        for threads_used, least in ((4, 3.3), (8, 5.5)):
            many = found["pfib"][f"drune -q -t {threads_used}"]
            goal = f"parallel Fib 30 on {threads_used} threads at least {least:g} times faster than on 1"
            if one.failure or many.failure:
                verdicts.append((False, f"{goal}: a run failed ({one.failure or many.failure})"))
                continue
            speedup = one.median() / many.median()
            verdicts.append((speedup >= least, f"{goal}: {speedup:.2f} times ({one.median():.3f} s on 1, "
                                               f"{many.median():.3f} s on {threads_used})"))
    if "deep" in found:
        one, four = found["deep"]["drune -q -t 1"], found["deep"]["drune -q -t 4"]
        goal = f"the recursion 1,000,000 calls deep finishes within {DEEP_PEAK_MIB} MiB of peak memory"
        if one.failure or four.failure:
            verdicts.append((False, f"{goal}: {one.failure or four.failure}"))
        else:
            peak = max(one.peak_kb(), four.peak_kb()) / 1024
            verdicts.append((peak <= DEEP_PEAK_MIB, f"{goal}: {peak:.0f} MiB"))
            ratio = four.median() / one.median()
            verdicts.append((ratio <= 1.10, f"the recursion on 4 threads within 10% of its time on 1: {ratio:.2f} "
                                            f"times ({four.median():.3f} s against {one.median():.3f} s)"))
    for bench, _, variants in results:
        if bench.carries:
            verdicts.extend(judge_loop(bench, {v.label: v for v in variants}, threads))
    return verdicts


def judge_loop(bench: Benchmark, found: dict, threads: int) -> list:
    """A loop carrying a collection: peak memory, linear time, and the time against Python's while loop."""
    one, many, tenth, python = (found["drune -t 1"], found[f"drune -t {threads}"], found[TENTH],
                                found["python3"])
    failed = one.failure or many.failure or tenth.failure or python.failure
    if failed:
        return [(False, f"{bench.name}: a run failed ({failed})")]
    peak = max(one.peak_kb(), many.peak_kb()) / 1024
    growth = one.median() / tenth.median()
    ratio = one.median() / python.median()
    return [
        (peak <= LOOP_PEAK_MIB, f"{bench.name} within {LOOP_PEAK_MIB} MiB of peak memory on 1 and {threads} "
                                f"threads: {peak:.0f} MiB"),
        (growth <= 12.0, f"{bench.name}: {bench.size:,} steps within 12 times the time of {bench.size // 10:,}: "
                         f"{growth:.1f} times ({one.median():.3f} s against {tenth.median():.3f} s)"),
        (ratio <= 10.0, f"{bench.name} at most 10 times Python's while loop: {ratio:.1f} times "
                        f"({one.median():.3f} s against {python.median():.3f} s)"),
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="rounds of runs per benchmark (default 3)")
    parser.add_argument("--quick", action="store_true",
                        help="one round at small sizes, to see that everything runs; the targets are not judged")
    parser.add_argument("--only", default="", help="comma-separated benchmarks: " +
                        ", ".join(b.name for b in BENCHMARKS))
    parser.add_argument("--threads", type=int, default=4, help="thread count of the parallel run (default 4)")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds one run may take (default 300)")
    parser.add_argument("--karovel", default=os.environ.get("KAROVEL_CMD", DEFAULT_KAROVEL),
                        help="the karovel_cmd to run (default $KAROVEL_CMD or build/release/karovel_cmd)")
    parser.add_argument("--python", help="the Python 3 to compare with (default /usr/bin/python3)")
    parser.add_argument("--lua", help="the Lua 5.4 to compare with (default lua5.4 on the PATH)")
    parser.add_argument("--strict", action="store_true", help="end with status 3 when a target is not met")
    args = parser.parse_args()

    if args.runs < 1:
        parser.error("--runs needs at least 1")
    chosen = [b for b in BENCHMARKS if not args.only or b.name in args.only.split(",")]
    unknown = set(filter(None, args.only.split(","))) - {b.name for b in BENCHMARKS}
    if unknown or not chosen:
        parser.error(f"unknown benchmark: {', '.join(sorted(unknown)) or args.only}")
    if not os.access(args.karovel, os.X_OK):
        sys.exit(f"{args.karovel} is not there: build it with `scripts/build.sh release`, or give --karovel PATH")
    runs = 1 if args.quick else args.runs

    time_tool = find_time()
    tools = {"karovel": os.path.abspath(args.karovel), "python": find_python(args.python), "lua": find_lua(args.lua)}
    print(f"karovel_cmd: {tools['karovel']} (build type {build_type_of(tools['karovel'])})")
    print(f"python:      {tools['python']} ({version_of([tools['python'], '--version'])})")
    print(f"lua:         {tools['lua']} ({version_of([tools['lua'], '-v'])})")
    print(f"cores: {os.cpu_count()}, rounds: {runs}{', quick sizes' if args.quick else ''}", flush=True)
    if build_type_of(tools["karovel"]) not in ("Release", "unknown"):
        print("note: karovel_cmd is not a Release build, so its times say little")

    results = []
    with tempfile.TemporaryDirectory(prefix="karovel-bench-") as scratch:
        for bench in chosen:
            size = bench.quick_size if args.quick else bench.size
            variants = make_variants(bench, size, tools, args.threads, scratch)
            run_benchmark(bench, variants, size, runs, args.timeout, time_tool)
            results.append((bench, size, variants))

    print()
    print_table(results)
    print()
    if args.quick:
        print("targets: not judged in quick mode (the sizes are cut down)")
        verdicts = []
    else:
        verdicts = judge_targets(results, args.threads)
        print("targets:")
        for met, text in verdicts:
            mark = "NOT JUDGED" if met is None else "MET" if met else "NOT MET"
            print(f"  [{mark}] {text}")

    wrong = [f"{bench.name} / {v.label}" for bench, _, variants in results for v in variants if v.failure]
    if wrong:
        print(f"\nruns that did not count: {', '.join(wrong)}")
        return 1
    if args.strict and any(met is False for met, _ in verdicts):
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
