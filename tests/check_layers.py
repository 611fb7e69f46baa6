#!/usr/bin/env python3
"""Lists every include in the layers' sources that goes up: a file may include its own layer and the layers below.

Usage: tests/check_layers.py [source root]. Ends with status 1 when an include goes up, printing each one as
FILE:LINE: LAYER includes HEADER of the higher layer HIGHER (or "which no layer may use" for tests/, bench/ and
examples/).
"""
import pathlib
import re
import sys

# Lowest first; the same order as KAROVEL_LAYERS in CMakeLists.txt.
LAYERS = ["platform", "runtime", "values", "model", "parser", "engine", "builtins", "tools", "runner"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def upward_includes(root):
    rank = {layer: i for i, layer in enumerate(LAYERS)}
    found = []
    for layer in LAYERS:
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1).split("/")[0]
                where = f"{path.relative_to(root)}:{number}: {layer} includes {match.group(1)}"
                if target in ("tests", "bench", "examples"):
                    found.append(f"{where}, which no layer may use")
                elif rank.get(target, -1) > rank[layer]:
                    found.append(f"{where} of the higher layer {target}")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    found = upward_includes(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) go up; includes go down only (docs/layout.md)")
        return 1
    print("every include goes down or stays in its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
