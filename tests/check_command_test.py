#!/usr/bin/env python3
"""Checks the karovel_check program: each warning with a program that shows it and one that must not, the place each
warning points at, its statuses (0 clean, 1 with warnings, the interpreter's own for a syntax error, 2 for a wrong
command line), a program stuck on a misspelt name reported before it runs, and no warning for the examples (those
for karovel_win checked by karovel_check_win)."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (label, program, expected warnings as (line, column, part of the text); none: the program must be clean)
CASES = [
    ("misspelt local",
     'Main(0,0) |:\n    total <- 5\n    Print[totl]\n:|\n',
     [(3, 11, "totl is neither a local given a value in Main, an input, a worker nor a global")]),
    ("local spelt right",
     'Main(0,0) |:\n    total <- 5\n    Print[total]\n:|\n', []),
    ("worker without brackets",
     'Main(0,0) |:\n    x <- Random\n    Print[x]\n:|\n',
     [(2, 10, "Random is no value of Main: a worker is called with brackets")]),
    ("block on a call without outputs",
     'Main(0,0) |:\n    Init Store["S"] |:\n        Print["after"]\n    :|\n:|\n',
     [(2, 5, "a block attached to Init Store never runs")]),
    ("block on an output the call lacks",
     'Main(0,0) |:\n    If[Yes] |: Print["y"] :| |: Print["n"] :| |: Print["never"] :|\n:|\n',
     [(2, 5, "a block or value waits for output 2 of If, which has 2 outputs")]),
    ("blocks on outputs that exist",
     'Main(0,0) |:\n    Print["a"] |: Print["b"] :|\n    If[Yes] |: Print["y"] :| |: Print["n"] :|\n:|\n', []),
    ("output on one branch only",
     'Pick(1,1) |:\n    If[in(0)] |:\n        out(0) <- 1\n    :|\n:|\nMain(0,0) |:\n    Print[Pick[Yes]]\n:|\n',
     [(3, 9, "output 0 of Pick is not written on every path")]),
    ("output waiting for a name nothing gives",
     'Twice(1,1) |:\n    out(0) <- +[in(0), inn]\n:|\nMain(0,0) |:\n    Print[Twice[2]]\n:|\n',
     [(2, 5, "output 0 of Twice waits for a value that never comes"), (2, 24, "inn is neither a local")]),
    ("branching worker with an output it never writes",
     'Classify(1,3) |:\n    If[in(0)] |: out(0) <- 1 :| |: out(1) <- 2 :|\n    out(2) <- nothing\n:|\n'
     'Main(0,0) |:\n    a, b, c <- Classify[Yes]\n    Print[a]\n:|\n',
     [(3, 5, "output 2 of Classify waits for a value that never comes"), (3, 15, "nothing is neither")]),
    ("output written nowhere",
     'Two(0,2) |:\n    out(0) <- 1\n:|\nMain(0,0) |:\n    a, b <- Two[]\n    Print[a]\n    Print[b]\n:|\n',
     [(1, 1, "output 1 of Two is written nowhere in its body")]),
    ("output on every branch",
     # a local written on both branches, a worker that branches like If, and the caller's blocks on both of its
     # outputs; Index's output 1 left alone is taken as not happening
     'Pick(1,1) |:\n    If[in(0)] |: r <- 1 :| |: r <- 2 :|\n    out(0) <- r\n:|\n'
     'Classify(1,2) |:\n    If[>[in(0), 0]] |: out(0) <- in(0) :| |: out(1) <- in(0) :|\n:|\n'
     'Sign(1,1) |:\n    Classify[in(0)] |: out(0) <- "+" :| |: out(0) <- "-" :|\n:|\n'
     'First Of(1,1) |:\n    out(0) <- Index[in(0), 0]\n:|\n'
     'Main(0,0) |:\n    Print[Pick[Yes]]\n    Print[Sign[3]]\n    Print[First Of[Append[New@List[], 1]]]\n:|\n', []),
    ("store nobody initializes",
     'Read(0,1) uses Config |:\n    out(0) <- Config::x\n:|\nMain(0,0) |:\n    Print[Read[]]\n:|\n',
     [(1, 1, "Read uses the global store Config, which no Init Store of the program initializes")]),
    ("store initialized side by side with its use",
     'Read(0,1) uses C |:\n    out(0) <- C::x\n:|\nMain(0,0) |:\n    Init Store["C"]\n    Print[Read[]]\n:|\n',
     [(6, 11, "Read uses the global store C, which Init Store (line 5) initializes side by side")]),
    ("store used through a worker beside its initialization",
     'Setup(0,1) |:\n    Init Store["C"]\n    out(0) <- 1\n:|\n'
     'Read(0,1) uses C |:\n    out(0) <- C::x\n:|\n'
     'Show(0,0) |:\n    Print[Read[]]\n:|\n'
     'Main(0,0) |:\n    Setup[]\n    Show[]\n:|\n',
     [(13, 5, "Show uses the global store C, which Setup (line 12) initializes side by side")]),
    ("store initialized before its use",
     'Setup(0,1) |:\n    Init Store["C"]\n    out(0) <- 1\n:|\n'
     'Start(1,1) uses C |:\n    C::x <- in(0)\n    out(0) <- C::x\n:|\n'
     'Main(0,0) |:\n    Setup[] |: Print[Start[~]] :|\n:|\n', []),
    ("call that does nothing",
     'Main(0,0) |:\n    Append["a", "b"]\n    Print["c"]\n:|\n',
     [(2, 5, "the outputs of Append go nowhere and Append has no effect: this call does nothing")]),
    ("calls whose outputs are used or that have an effect",
     # Length may be Length@File, and + may be the program's own +@Vec, which prints
     'Company Vec |:\n    Long::x\n:|\n+@Vec(2,1) |:\n    Print["adding"]\n    out(0) <- in(0)\n:|\n'
     'Main(0,0) |:\n    x <- Append["a", "b"]\n    Print[x]\n    Print["c"]\n    Get Input[]\n'
     '    Length["abc"]\n    +[1, 2]\n:|\n', []),
]


def run(exe, words, folder):
    return subprocess.run([exe] + words, cwd=folder, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


WARNING = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+):(?P<column>\d+): warning: (?P<text>.*)$")


def check_case(exe, folder, label, text, expected, failures):
    with open(os.path.join(folder, "case.drune"), "w") as f:
        f.write(text)
    r = run(exe, ["case.drune"], folder)
    lines = r.stderr.splitlines()
    found = [WARNING.match(line) for line in lines]
    problems = []
    if r.returncode != (1 if expected else 0):
        problems.append(f"status {r.returncode}")
    if any(m is None for m in found) or r.stdout:
        problems.append("output other than warning lines")
    got = [(int(m["line"]), int(m["column"]), m["text"]) for m in found if m]
    if len(got) != len(expected):
        problems.append(f"{len(got)} warnings, expected {len(expected)}")
    for line, column, part in expected:
        if not any(g[0] == line and g[1] == column and part in g[2] for g in got):
            problems.append(f"no warning at {line}:{column} with {part!r}")
    if problems:
        failures.append(f"{label}: " + "; ".join(problems) + f"\nstderr:\n{r.stderr}stdout:\n{r.stdout}")


def main():
    exe, interpreter, windowed_exe = sys.argv[1], sys.argv[2], sys.argv[3]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for label, text, expected in CASES:
            check_case(exe, folder, label, text, expected, failures)

        # the trace's stuck program: reported before any run, at the name
        shutil.copy(os.path.join(ROOT, "tests", "trace", "misspelt.drune"), folder)
        r = run(exe, ["misspelt.drune"], folder)
        if r.returncode != 1 or not r.stderr.startswith("misspelt.drune:4:11: warning: totl is neither"):
            failures.append(f"misspelt.drune: status {r.returncode}, stderr {r.stderr!r}")

        # a syntax error: the interpreter's status and its error line
        with open(os.path.join(folder, "broken.drune"), "w") as f:
            f.write("Main(0,0) |:\n    Print[Nope[1]]\n:|\n")
        r = run(exe, ["broken.drune"], folder)
        plain = run(interpreter, ["broken.drune"], folder)
        error_lines = [line for line in plain.stderr.splitlines() if ": error: " in line]
        if r.returncode != plain.returncode or not error_lines or error_lines[0] not in r.stderr:
            failures.append(f"syntax error: status {r.returncode} (interpreter {plain.returncode}), "
                            f"stderr {r.stderr!r}")
        r = run(exe, ["missing.drune"], folder)
        if r.returncode != 1 or "karovel_check: missing.drune: the program could not be loaded" not in r.stderr:
            failures.append(f"missing file: status {r.returncode}, stderr {r.stderr!r}")
        for words in ([], ["-x", "a.drune"], ["a.drune", "b.drune"]):
            r = run(exe, words, folder)
            if r.returncode != 2 or r.stderr != "Usage: karovel_check <program.drune>\n":
                failures.append(f"usage {words}: status {r.returncode}, stderr {r.stderr!r}")

    # the examples are clean; those that call the window builtins load only in the windowed build's checker
    for path in sorted(glob.glob(os.path.join(ROOT, "examples", "*.drune"))):
        with open(path) as f:
            windowed = "Window" in f.read()
        r = run(windowed_exe if windowed else exe, [path], os.path.dirname(path))
        if r.returncode != 0:
            failures.append(f"example {os.path.basename(path)}: status {r.returncode}\n{r.stderr}")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
