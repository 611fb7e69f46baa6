#!/usr/bin/env python3
"""Runs one Drune program test: the interpreter on <case>.drune in the program's folder, its standard output
compared with <case>.out and its exit status with <case>.status.

Files next to the program (all optional except the program):
  <case>.out     expected standard output (empty when absent)
  <case>.status  expected exit status, as the shell sees it (255) or as the program returns it (-1); default 0
  <case>.in      standard input (none when absent: standard input is empty)
  <case>.args    command-line words, split like a shell line; {program} stands for the program file, which
                 otherwise comes first, before the words
  <case>.raw     present: the interpreter's own progress lines are kept in the output
  <case>.err     expected standard error, byte for byte (not compared when absent); for the windowed program,
                 whose two streams are merged, the load error lines taken out of the output
  <case>.win.out the expected output of the windowed program, where it differs from <case>.out
  <case>.files   present: the program runs in a fresh scratch folder that holds a copy of the program and of the
                 files it lists (one path a line, relative to the program's folder, "../" allowed), so that what
                 the program writes never lands in the source tree; the folder is removed afterwards
  <case>.dump    with {compiled} in the words (a path in an empty folder, shown as {compiled} in the output):
                 what `karovel_dump --workers` prints of the compiled file that the run wrote there; without it,
                 the run must leave no file there
  <case>.memory  the most resident memory the run may take, in MiB; checked with --check-memory only (builds
                 without sanitizers: theirs keep freed memory for a while and shadow what is used)
  <case>.retries the most "retrying transaction" lines the run may print (their number varies from run to run
                 with several threads): they are counted and left out of the comparison
"""
import argparse
import difflib
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile

PROGRESS_LINES = [re.compile(p) for p in (
    r"Loading program .*",
    r"Reading text program",
    r"Size: -?\d+",
    r"initpredefworkers\(\)",
    r"parse",
    r"Execution start with (default threads|-?\d+ threads)",
    r"init_sync_primitives",
    r"make_lookup_arrays\(\)",
    r"thread end",
    r"Execution took -?\d+ seconds\.",
)]
# Progress lines that can follow text printed without a line end.
GLUED_PROGRESS = [re.compile(r"Execution start with (default threads|-?\d+ threads)$")]
PROFILE_HEADING = re.compile(r"Worker +Total +Count +Average +Worst *")
PROFILE_END = re.compile(r"\d+ ticks per second")
# The lines a load error writes to standard error: "FILE:LINE:COLUMN: error: TEXT", its warning form, and the
# program file that cannot be opened.
LOAD_ERROR_LINE = re.compile(r"^(?:.*:\d+:\d+: (?:error|warning): .*|.*: error: (?:cannot (?:open|read) the program file: |the program file is larger).*)\n",
                             re.M)
RETRY_LINE = "retrying transaction"
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:")


def filter_progress(text):
    """The output without the interpreter's progress lines and profile tables."""
    kept = []
    in_profile = False
    for line in text.splitlines(keepends=True):
        bare = line.rstrip("\r\n")
        if in_profile:
            in_profile = not PROFILE_END.fullmatch(bare)
        elif PROFILE_HEADING.fullmatch(bare):
            in_profile = True
        elif not any(p.fullmatch(bare) for p in PROGRESS_LINES):
            kept.append(glued_progress_removed(line))
    return "".join(kept)


def glued_progress_removed(line):
    """A warning of the loader ends without a line end, so the start line that follows it shares its line: the
    start line's text goes, the warning stays on a line of its own."""
    bare = line.rstrip("\r\n")
    for pattern in GLUED_PROGRESS:
        match = pattern.search(bare)
        if match and match.start() > 0:
            return bare[:match.start()] + line[len(bare):]
    return line


def read_optional(path, default=None):
    if not os.path.exists(path):
        return default
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def command_words(exe, program_name, args_text, compiled_path=None):
    words = shlex.split(args_text) if args_text is not None else []
    if "{program}" in words:
        words = [program_name if w == "{program}" else w for w in words]
    else:
        words = [program_name] + words
    words = [compiled_path if w == "{compiled}" and compiled_path else w for w in words]
    return [exe] + words


def check_compiled_file(dump_exe, compiled_dir, compiled_path, expected_dump):
    """Failure texts about the compiled file that the run wrote (or must not have written)."""
    left = sorted(os.listdir(compiled_dir))
    if expected_dump is None:
        return [f"a file was left where none was expected: {left}"] if left else []
    if left != [os.path.basename(compiled_path)]:
        return [f"the compiled file's folder holds {left}, expected only {os.path.basename(compiled_path)}"]
    if dump_exe is None:
        return ["a .dump file needs --dump-exe"]
    done = subprocess.run([dump_exe, "--workers", compiled_path], capture_output=True)
    if done.returncode != 0:
        return [f"karovel_dump refused the file (status {done.returncode}): {done.stderr.decode('latin-1')}"]
    actual = done.stdout.decode("latin-1")
    if actual != expected_dump:
        show_difference(expected_dump, actual)
        return ["the compiled file differs"]
    return []


def show_difference(expected, actual):
    diff = difflib.unified_diff(expected.splitlines(keepends=True), actual.splitlines(keepends=True),
                                "expected", "actual")
    sys.stdout.write("".join(diff))


def fill_scratch_folder(scratch, folder, program_name, listing):
    """Copies the program and the listed files from folder into a folder inside scratch, at the same relative
    paths; the folder lies as deep inside scratch as the paths climb out of it with "..". Returns that folder."""
    paths = [program_name] + [line.strip() for line in listing.splitlines() if line.strip()]
    depth = 0
    for relative in paths:
        parts = os.path.normpath(relative).split(os.sep)
        if os.path.isabs(relative):
            raise ValueError(f"{relative}: a listed file must be relative to the program's folder")
        depth = max(depth, len([p for p in parts if p == ".."]))
    run_folder = os.path.join(scratch, *(["run"] * depth))
    for relative in paths:
        target = os.path.normpath(os.path.join(run_folder, relative))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(folder, relative), target)
    return run_folder


def run_case(exe, case_path, timeout, dump_exe=None, check_memory=False, windowed=False):
    folder = os.path.dirname(os.path.abspath(case_path))
    program_name = os.path.basename(case_path)
    stem = os.path.join(folder, os.path.splitext(program_name)[0])
    listing = read_optional(stem + ".files")
    if listing is None:
        return run_in_folder(exe, folder, program_name, stem, timeout, dump_exe, check_memory, windowed)
    with tempfile.TemporaryDirectory(prefix="karovel-program-") as scratch:
        run_folder = fill_scratch_folder(scratch, folder, program_name, listing)
        return run_in_folder(exe, run_folder, program_name, stem, timeout, dump_exe, check_memory, windowed)


def run_in_folder(exe, folder, program_name, stem, timeout, dump_exe=None, check_memory=False, windowed=False):
    expected_output = read_optional(stem + ".out", "")
    if windowed:
        expected_output = read_optional(stem + ".win.out", expected_output)
    expected_status = int(read_optional(stem + ".status", "0").strip() or "0")
    stdin_text = read_optional(stem + ".in")
    args_text = read_optional(stem + ".args")
    with tempfile.TemporaryDirectory() as compiled_dir:
        compiled_path = None
        if args_text is not None and "{compiled}" in shlex.split(args_text):
            compiled_path = os.path.join(compiled_dir, "program.kvc")
        words = command_words(os.path.abspath(exe), program_name, args_text, compiled_path)
        # The windowed program runs without a display: the texts it would show in message boxes then go to
        # standard error exactly as the console program prints them, so one pipe for both gives the console's
        # output.
        env = None
        streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
        if windowed:
            env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
            streams["stderr"] = subprocess.STDOUT
        try:
            done = subprocess.run(words, cwd=folder, timeout=timeout, env=env, **streams,
                                  input=(stdin_text or "").encode("latin-1"))
        except subprocess.TimeoutExpired:
            print(f"FAIL: no end within {timeout} seconds: {' '.join(words)}")
            return 1
        # the interpreter is the harness's first child, so the children's peak so far is its own (KiB on Linux)
        peak_mib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        compiled_failures = []
        if compiled_path:
            compiled_failures = check_compiled_file(dump_exe, compiled_dir, compiled_path,
                                                    read_optional(stem + ".dump"))
    output = done.stdout.decode("latin-1")
    errors = done.stderr.decode("latin-1") if done.stderr is not None else output
    if done.stderr is None:
        # the merged stream: the load error lines are what standard error alone would hold
        errors = "".join(LOAD_ERROR_LINE.findall(output))
        output = LOAD_ERROR_LINE.sub("", output)
    if not os.path.exists(stem + ".raw"):
        output = filter_progress(output)
    if compiled_path:
        output = output.replace(compiled_path, "{compiled}")
    retries_text = read_optional(stem + ".retries")
    retries = 0
    if retries_text is not None:
        lines = output.splitlines(keepends=True)
        kept = [line for line in lines if line.rstrip("\r\n") != RETRY_LINE]
        retries = len(lines) - len(kept)
        output = "".join(kept)

    failed = False
    for failure in compiled_failures:
        print("FAIL: " + failure)
        failed = True
    if done.returncode < 0:
        print(f"FAIL: ended by signal {-done.returncode}")
        failed = True
    elif done.returncode % 256 != expected_status % 256:
        print(f"FAIL: exit status {done.returncode}, expected {expected_status % 256}")
        failed = True
    if output != expected_output:
        print("FAIL: standard output differs")
        show_difference(expected_output, output)
        failed = True
    if retries_text is not None and retries > int(retries_text):
        print(f"FAIL: {retries} retries, more than {retries_text.strip()}")
        failed = True
    memory_text = read_optional(stem + ".memory") if check_memory else None
    if memory_text is not None and peak_mib > float(memory_text):
        print(f"FAIL: peak resident memory {peak_mib:.1f} MiB, more than {memory_text.strip()} MiB")
        failed = True
    if standard_error_fails(errors, read_optional(stem + ".err")):
        failed = True
    return report_result(failed, words, folder, errors)


def standard_error_fails(errors, expected_errors):
    """Says what is wrong with a run's standard error: not what the case expects (when it gives a .err file), or
    a sanitizer's report. True when anything is."""
    failed = False
    if expected_errors is not None and errors != expected_errors:
        print("FAIL: standard error differs")
        show_difference(expected_errors, errors)
        failed = True
    if SANITIZER_REPORT.search(errors):
        print("FAIL: sanitizer report")
        failed = True
    return failed


def report_result(failed, words, folder, errors):
    """The test's status: 0 when nothing failed, else 1 after the command and its standard error."""
    if not failed:
        return 0
    print(f"command: {' '.join(words)} (in {folder})")
    if errors:
        print("standard error:\n" + errors)
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True, help="the interpreter to run")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before the run counts as hung")
    parser.add_argument("--dump-exe", help="karovel_dump, for cases with a .dump file")
    parser.add_argument("--check-memory", action="store_true", help="hold runs to the bound of <case>.memory")
    parser.add_argument("--windowed", action="store_true",
                        help="the windowed program: run it without a display, its standard error merged into the output")
    parser.add_argument("case", help="path of the <case>.drune program")
    options = parser.parse_args()
    return run_case(options.exe, options.case, options.timeout, options.dump_exe, options.check_memory,
                    options.windowed)


if __name__ == "__main__":
    sys.exit(main())
