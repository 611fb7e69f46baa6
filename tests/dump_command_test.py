#!/usr/bin/env python3
"""Checks the karovel_dump program itself: its usage, an unreadable file, a refused file and a good one, each with
its status and the text on standard output or standard error."""
import os
import subprocess
import sys
import tempfile

# Main alone, with an empty body: the smallest file the writer makes.
MAIN_ONLY = bytes([2, 0, 0, 0, 1, 0, 0, 0, 4]) + b"Main" + bytes(3) + bytes(4) + bytes([0, 0, 0, 0, 0, 0x80, 0, 0]) + \
    bytes(8) + bytes([0xff] * 4)

MAIN_ONLY_TEXT = """version 2
definitions 1, name table 5 bytes and 3 of padding
  0 Main
worker 0 Main at 16: type 0x8000 inputs [] outputs []
  entries 0
  wires 0
end at 36
"""


def main():
    dump = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        good = os.path.join(folder, "good.kvc")
        cut = os.path.join(folder, "cut.kvc")
        with open(good, "wb") as f:
            f.write(MAIN_ONLY)
        with open(cut, "wb") as f:
            f.write(MAIN_ONLY[:22])
        missing = os.path.join(folder, "missing.kvc")
        # name, arguments, status, standard output, standard error
        cases = [
            ("usage", [], 2, "", "Usage: karovel_dump [--workers] <compiled-file>\n"),
            ("unknown option", ["--all", good], 2, "", "Usage: karovel_dump [--workers] <compiled-file>\n"),
            ("missing file", [missing], 1, "",
             f"karovel_dump: {missing}: cannot be read: No such file or directory\n"),
            ("truncated", [cut], 1, "",
             f"karovel_dump: {cut}: truncated: the file ends at byte 22 inside a definition record\n"),
            ("whole file", [good], 0, MAIN_ONLY_TEXT, ""),
            ("workers only", ["--workers", good], 0,
             "version 2\nworker Main: type 0x8000 inputs [] outputs []\n  entries 0\n  wires 0\nend\n", ""),
        ]
        for name, args, status, out, err in cases:
            done = subprocess.run([dump] + args, capture_output=True, text=True)
            if (done.returncode, done.stdout, done.stderr) != (status, out, err):
                failures += 1
                print(f"{name}: status {done.returncode}, output {done.stdout!r}, errors {done.stderr!r}; "
                      f"expected {status}, {out!r}, {err!r}")
    print(f"{len(cases) - failures} of {len(cases)} karovel_dump cases behave")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
