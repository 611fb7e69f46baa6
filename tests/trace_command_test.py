#!/usr/bin/env python3
"""Checks the karovel_trace program: the trace file is JSON that the trace-event format accepts, the trace of a
program with two branches holds both and the values between them, a transactional program under contention
reports its retries, the longest chain of waiting goes into called workers and back out of them, a program stuck on a
misspelt name gets its waiting entries named, and one that can make no more progress ends with a report instead of
waiting forever."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trace")
# the fields every event of the format needs, and those of each kind of event used
REQUIRED = {"name", "ph", "pid", "tid"}
BY_PHASE = {"X": {"ts", "dur"}, "s": {"ts", "id", "cat"}, "f": {"ts", "id", "cat", "bp"}, "i": {"ts", "s"},
            "b": {"ts", "id", "cat"}, "e": {"ts", "id", "cat"}, "M": {"args"}}

failures = []


def fail(case, text):
    failures.append(f"{case}: {text}")


def run(exe, folder, words, case):
    r = subprocess.run([exe] + words, cwd=folder, capture_output=True, text=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    return r


def load_trace(path, case):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        fail(case, f"the trace file is not JSON: {e}")
        return []
    events = data.get("traceEvents") if isinstance(data, dict) else None
    if not isinstance(events, list):
        fail(case, "no traceEvents list")
        return []
    flow_starts = {e.get("id") for e in events if e.get("ph") == "s"}
    for e in events:
        missing = (REQUIRED | BY_PHASE.get(e.get("ph"), set())) - set(e)
        if e.get("ph") not in BY_PHASE:
            fail(case, f"an event of unknown phase: {e}")
        elif missing:
            fail(case, f"an event lacks {sorted(missing)}: {e}")
        elif e["ph"] == "X" and (e["dur"] < 0 or e["ts"] < 0):
            fail(case, f"a span with negative time: {e}")
        elif e["ph"] == "f" and e["id"] not in flow_starts:
            fail(case, f"a flow ends that never started: {e}")
    return events


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        for name in os.listdir(HERE):
            shutil.copy(os.path.join(HERE, name), folder)

        # two branches: both workers ran, each on its own instance, and values went into and out of both
        r = run(exe, folder, ["two_branches.drune"], "two branches")
        if r.returncode != 0 or "61\n" not in r.stdout:
            fail("two branches", f"status {r.returncode}, output {r.stdout!r}")
        events = load_trace(os.path.join(folder, "two_branches.trace.json"), "two branches")
        spans = [e for e in events if e["ph"] == "X"]
        for worker in ("Left", "Right"):
            if not any(e["args"]["worker"] == worker for e in spans):
                fail("two branches", f"no run of the body of {worker}")
            if not any(e["ph"] == "b" and e["name"] == worker for e in events):
                fail("two branches", f"no instance of {worker}")
        values = [e["args"]["value"] for e in events if e["ph"] == "s"]
        for value in ("20", "40", "21", "61"):
            if value not in values:
                fail("two branches", f"the value {value} went along no wire: {values}")
        # the value 20 goes from Main's call of each branch into that branch's input entry
        input_starts = {(e["ts"], e["tid"]) for e in spans if e["cat"] == "input"}
        ends = {e["id"]: (e["ts"], e["tid"]) for e in events if e["ph"] == "f"}
        into = {e["args"].get("into") for e in events if e["ph"] == "s" and e["args"]["value"] == "20"
                and ends.get(e["id"]) in input_starts}
        if into != {"Left", "Right"}:
            fail("two branches", f"the arrows of 20 into the called workers' inputs reach {into}")
        if "trace written to two_branches.trace.json" not in r.stderr:
            fail("two branches", f"summary: {r.stderr}")

        # -o names the file; one thread makes the two Adds read before either commits
        r = run(exe, folder, ["-o", "tx.json", "-t", "1", "contention.drune"], "contention")
        load_trace(os.path.join(folder, "tx.json"), "contention")
        if "retrying transaction" not in r.stdout or "7\n" not in r.stdout:
            fail("contention", f"output {r.stdout!r}")
        for line in ("worker Add: 2 commits, 1 retries", "store Counter: 3 commits, 1 retries"):
            if line not in r.stderr:
                fail("contention", f"the summary lacks {line!r}: {r.stderr}")
        events = load_trace(os.path.join(folder, "tx.json"), "contention")
        if not any(e["ph"] == "i" and e["name"] == "retry" for e in events):
            fail("contention", "no retry instant in the trace")

        r = run(exe, folder, ["misspelt.drune"], "misspelt")
        for line in ("Main #1: call Print lacks input 0 (from totl)",
                     "Main #1: local totl lacks input 0 (nothing is wired to it)"):
            if line not in r.stderr:
                fail("misspelt", f"the summary lacks {line!r}: {r.stderr}")

        # the chain follows the value into each level's input and the result back out to the caller's consumer
        r = run(exe, folder, ["recursion.drune"], "recursion")
        chain = re.search(r"^longest chain of waiting: (\d+) steps, [0-9.]+ ms: (.*)$", r.stderr, re.MULTILINE)
        levels = 4  # Down[3] to Down[0], each at least in(0) -> > -> If -> - -> Down on the way down
        if not chain or int(chain[1]) < 5 * levels or not chain[2].startswith("Main:3 -> Main:Down -> Down:in(0)") \
                or not chain[2].endswith("Down:out(0) -> Main:Print"):
            fail("recursion", f"the chain does not span the levels: {r.stderr}")
        # -q leaves the interpreter's own lines out and is no program's name
        r = run(exe, folder, ["-q", "two_branches.drune"], "two branches chain")
        if r.stdout != "61\n" or "trace written to two_branches.trace.json" not in r.stderr:
            fail("quiet", f"output {r.stdout!r}, summary {r.stderr}")
        # the two branches are equally long, so either may be the one reported
        if not re.search(r"Main:x -> Main:(Left|Right) -> \1:in\(0\) -> \1:[*+] -> \1:out\(0\) -> Main:\+ -> Main:Print",
                         r.stderr):
            fail("two branches chain", f"the chain does not go through a branch's worker: {r.stderr}")

        r = run(exe, folder, ["stuck.drune"], "stuck")
        if r.returncode != 1 or "Main #1: call Wait Forever started and never finished" not in r.stderr:
            fail("stuck", f"status {r.returncode}: {r.stderr}")
        load_trace(os.path.join(folder, "stuck.trace.json"), "stuck")

        r = run(exe, folder, ["-o"], "usage")
        if r.returncode != 2 or not r.stderr.startswith("Usage: karovel_trace"):
            fail("usage", f"status {r.returncode}: {r.stderr}")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
