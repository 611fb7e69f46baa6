#!/usr/bin/env python3
"""Runs every input that once made the program fuzz target fail (tests/fuzz/program_regressions/) and the fuzzer's
seed corpus through the real interpreter, on one thread, in a scratch directory, with empty standard input: each
must end by itself (any status) without a signal, a sanitizer report or outliving the time limit.
Usage: replay_programs.py KAROVEL_CMD [timeout-seconds]"""
import pathlib
import subprocess
import sys
import tempfile

def main():
    interpreter = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    fuzz_dir = pathlib.Path(__file__).resolve().parent
    inputs = sorted((fuzz_dir / "program_regressions").glob("*")) + sorted((fuzz_dir / "corpus").glob("*"))
    failures = []
    for path in inputs:
        with tempfile.TemporaryDirectory() as scratch:
            program = pathlib.Path(scratch) / "fuzzed.drune"
            program.write_bytes(path.read_bytes())
            try:
                done = subprocess.run([interpreter, "-t", "1", str(program)], cwd=scratch, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=timeout)
            except subprocess.TimeoutExpired:
                failures.append(f"{path.name}: still running after {timeout} s")
                continue
            if done.returncode < 0:
                failures.append(f"{path.name}: ended by signal {-done.returncode}")
            elif b"Sanitizer" in done.stderr or b"runtime error:" in done.stderr:
                failures.append(f"{path.name}: sanitizer report\n{done.stderr.decode(errors='replace')}")
    for failure in failures:
        print(failure)
    print(f"{len(inputs)} inputs, {len(failures)} failed")
    return 1 if failures else 0

if __name__ == "__main__":
    sys.exit(main())
