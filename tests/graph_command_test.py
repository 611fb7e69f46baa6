#!/usr/bin/env python3
"""Checks the karovel_graph program itself: its usage, a worker it does not know, a program with a syntax error,
the graph on standard output and the SVG that dot renders of it."""
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

PROGRAM = """Main(0,0) |:
    Print[Twice[4]]
:|
Twice(1,1) |:
    out(0) <- +[in(0), in(0)]
:|
"""
BROKEN = "Main(0,0) |:\n    Print[Nope[1]]\n:|\n"
USAGE = "Usage: karovel_graph [-T format] [-o file] <program.drune> [Worker...]\n"


def run(exe, words, folder):
    return subprocess.run([exe] + words, cwd=folder, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def main():
    exe = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for name, text in (("prog.drune", PROGRAM), ("broken.drune", BROKEN)):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)

        def expect(label, words, status, stdout_has=None, stderr_is=None, stderr_has=None):
            r = run(exe, words, folder)
            problems = []
            if r.returncode != status:
                problems.append(f"status {r.returncode}, expected {status}")
            if stdout_has is not None and stdout_has not in r.stdout:
                problems.append(f"standard output lacks {stdout_has!r}")
            if stderr_is is not None and r.stderr != stderr_is:
                problems.append(f"standard error {r.stderr!r}, expected {stderr_is!r}")
            if stderr_has is not None and stderr_has not in r.stderr:
                problems.append(f"standard error lacks {stderr_has!r}")
            if problems:
                failures.append(f"{label}: " + "; ".join(problems) + f"\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}")
            return r

        expect("usage", [], 2, stderr_is=USAGE)
        expect("option without its word", ["-T"], 2, stderr_is=USAGE)
        # standard output holds the graph alone: no progress line of the load
        r = expect("whole program", ["prog.drune"], 0, stdout_has="digraph drune {", stderr_is="")
        if "Loading program" in r.stdout or 'label="Twice"' not in r.stdout:
            failures.append("whole program: the graph is not alone on standard output, or lacks Twice")
        r = expect("one worker", ["prog.drune", "Twice"], 0, stdout_has='label="Twice"')
        if 'label="Main"' in r.stdout:
            failures.append("one worker: Main is drawn too")
        expect("unknown worker", ["prog.drune", "Thrice"], 1, stderr_is="karovel_graph: no custom worker named Thrice\n")
        expect("syntax error", ["broken.drune"], 255, stderr_has="Could not find a worker named Nope")
        expect("bad format", ["-T", "svg;rm", "prog.drune"], 1,
               stderr_is="karovel_graph: -T svg;rm: not a Graphviz output format\n")
        if shutil.which("dot"):
            expect("svg", ["-T", "svg", "-o", "prog.svg", "prog.drune"], 0)
            try:
                root = ElementTree.parse(os.path.join(folder, "prog.svg")).getroot()
                if not root.tag.endswith("svg"):
                    failures.append(f"svg: the root element is {root.tag}")
            except (OSError, ElementTree.ParseError) as e:
                failures.append(f"svg: not a readable SVG file: {e}")
        else:
            print("dot is not installed: the SVG case is skipped")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
