#!/usr/bin/env python3
"""Runs one row of a reliability table (limits_table.py, hostile_table.py) on the real interpreter.

A row is a generated program with its expected standard output (progress lines filtered, as for the program tests)
and exit status; a row may accept more than one outcome (a size that works on a big machine and runs out of memory
under the test's memory limit). Every run fails when it ends by a signal, outlives its time, or writes a sanitizer
report. Rows with a memory limit run under RLIMIT_AS (ulimit -v), which the sanitizers cannot run under: they are
skipped in sanitizer builds.

  table.py --list                          the row names, one a line, with "memory" after those that need the lock
  table.py --exe karovel_cmd ROW [--sanitized]   runs one row; exit 0 passed, 1 failed, 77 skipped

KAROVEL_RELIABILITY_FULL=1 runs the memory-heavy rows at full size: a memory limit of 8 GiB, and only the first
outcome (the one where the value of the largest size is held) passes.
"""
import argparse
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from run_program_test import SANITIZER_REPORT, filter_progress  # noqa: E402

GIB = 1 << 30
MIB = 1 << 20
SKIPPED = 77
# A fatal run-time error ends the run with this status.
FATAL_STATUS = 1
# A syntax or load error that ends the load with -1, or -3 for the first pass's end-of-text errors.
SYNTAX_STATUS = 255
FIRST_PASS_STATUS = 253
OUT_OF_MEMORY = "Out of memory: the heap is exhausted\n"
OUT_OF_MEMORY_STATUS = 1
FULL_SIZE = os.environ.get("KAROVEL_RELIABILITY_FULL") == "1"
FULL_SIZE_MEMORY = 8 * GIB


class Row:
    """One case: program is the text of p.drune (str or bytes); files maps more file names to their contents (str,
    bytes, an int: a sparse file of that many zero bytes, or a pair: that many zero bytes, then the bytes given); stdin names one of them; outcomes lists the accepted
    (output, status) pairs, the one of the full size first. A row with a peer gets a loopback listener: its port is
    the first line of standard input, and peer(connection) serves the one connection the program makes."""

    def __init__(self, name, program, out="", status=0, *, outcomes=None, args=None, files=None, stdin=None,
                 memory=None, stack=None, timeout=240, peer=None, ignore=None):
        self.name = name
        self.program = program
        self.outcomes = outcomes if outcomes is not None else [(out, status)]
        self.args = args or []
        self.files = files or {}
        self.stdin = stdin
        self.memory = memory
        self.stack = stack
        self.timeout = timeout
        self.peer = peer
        self.ignore = ignore  # a line of the output that is dropped before the comparison (its count may vary)


def write_file(path, contents):
    if isinstance(contents, (int, tuple)):
        zeros, tail = contents if isinstance(contents, tuple) else (contents, b"")
        with open(path, "wb") as f:
            f.truncate(zeros)
            f.seek(zeros)
            f.write(tail)
        return
    if os.path.dirname(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(contents.encode("latin-1") if isinstance(contents, str) else contents)


def limits_for(row):
    memory = FULL_SIZE_MEMORY if FULL_SIZE and row.memory else row.memory

    def apply():
        if memory:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        if row.stack:
            resource.setrlimit(resource.RLIMIT_STACK, (row.stack, row.stack))
    return apply


def start_peer(row, folder):
    """Listens on loopback for the row's program, with the port as its standard input; returns the thread."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(row.timeout)
    write_file(os.path.join(folder, "port"), f"{listener.getsockname()[1]}\n")
    row.stdin = "port"

    def serve():
        try:
            conn, _ = listener.accept()
            with conn:
                row.peer(conn)
        except OSError:
            pass  # the program ended first, or dropped the connection: its outcome tells
        finally:
            listener.close()
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return thread


def run_row(row, exe, sanitized):
    if row.memory and sanitized:
        print(f"{row.name}: skipped, the sanitizers cannot run under a memory limit")
        return SKIPPED
    folder = tempfile.mkdtemp(prefix="karovel-reliability-")
    try:
        if row.program is not None:
            write_file(os.path.join(folder, "p.drune"), row.program)
        for name, contents in row.files.items():
            write_file(os.path.join(folder, name), contents)
        if row.peer:
            start_peer(row, folder)
        stdin = open(os.path.join(folder, row.stdin), "rb") if row.stdin else subprocess.DEVNULL
        # a row without a program names its program file in its words
        words = list(row.args) + (["p.drune"] if row.program is not None else [])
        try:
            result = subprocess.run([exe] + words, cwd=folder, stdin=stdin, capture_output=True,
                                    timeout=row.timeout, preexec_fn=limits_for(row))
        except subprocess.TimeoutExpired:
            print(f"{row.name}: still running after {row.timeout} seconds")
            return 1
        finally:
            if row.stdin:
                stdin.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    stdout = result.stdout.decode("latin-1")
    stderr = result.stderr.decode("latin-1")
    output = filter_progress(stdout)
    if row.ignore:
        output = "".join(line for line in output.splitlines(keepends=True) if line.rstrip("\n") != row.ignore)
    if result.returncode < 0:
        print(f"{row.name}: ended by signal {-result.returncode}\n--- output\n{output[-4000:]}\n--- stderr\n{stderr[-4000:]}")
        return 1
    if SANITIZER_REPORT.search(stderr):
        print(f"{row.name}: sanitizer report\n{stderr[-8000:]}")
        return 1
    accepted = row.outcomes[:1] if FULL_SIZE and row.memory else row.outcomes
    for number, (out, status) in enumerate(accepted):
        if output == out and result.returncode in (status, status - 256 if status > 127 else status):
            if len(accepted) > 1:
                print(f"{row.name}: passed with outcome {number + 1} of {len(accepted)}: {out[:100]!r}")
            return 0
    print(f"{row.name}: unexpected outcome, status {result.returncode}\n--- output\n{output[-4000:]}")
    for out, status in accepted:
        print(f"--- accepted: status {status}\n{out[-4000:]}")
    print(f"--- stderr\n{stderr[-4000:]}")
    return 1


def main(rows):
    names = [r.name for r in rows]
    assert len(set(names)) == len(names), "two rows of one name"
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--exe")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("row", nargs="?")
    args = parser.parse_args()
    if args.list:
        for r in rows:
            print(r.name + (" memory" if r.memory else ""))
        return 0
    by_name = {r.name: r for r in rows}
    if args.row not in by_name:
        print(f"no row named {args.row}")
        return 1
    return run_row(by_name[args.row], args.exe, args.sanitized)
