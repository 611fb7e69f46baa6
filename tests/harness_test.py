#!/usr/bin/env python3
"""Checks run_program_test.py against a stand-in interpreter: /bin/sh, so that each case's program is a shell
script that prints what an interpreter run would print."""
import os
import subprocess
import sys
import tempfile

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_program_test.py")

PROGRESS = ("echo 'Loading program x.drune'; echo 'Reading text program'; echo 'Size: 12'; "
            "echo 'initpredefworkers()'; echo parse; echo 'Execution start with default threads'; "
            "echo init_sync_primitives; echo 'make_lookup_arrays()'; ")
PROFILE = ("printf '%-33s%12s%7s%15s%12s\\n\\n' Worker Total Count Average Worst; "
           "printf '%-33s%12.0f%7d%15.2f%12.0f\\n' Print 120 1 120 120; echo '1000000000 ticks per second'; ")
ENDING = "echo 'thread end'; echo 'Execution took 0 seconds.'; "

# name, files of the case (without the program's own), program text, harness timeout, passes, harness options
CASES = [
    ("progress_and_profile_filtered", {"out": "Hello\n"}, PROGRESS + "echo Hello; " + PROFILE + ENDING, 10, True),
    ("wrong_output", {"out": "Hello\n"}, PROGRESS + "echo Hullo; " + ENDING, 10, False),
    ("missing_line_end", {"out": "Hello\n"}, "printf Hello", 10, False),
    ("status_written_as_returned", {"status": "-1\n"}, "exit 255", 10, True),
    ("status_written_as_seen", {"status": "255"}, "exit 255", 10, True),
    ("unexpected_status", {}, "exit 3", 10, False),
    ("standard_input", {"in": "a\nb\n", "out": "a\nb\n"}, "cat", 10, True),
    ("no_input_is_empty", {"out": ""}, "cat", 10, True),
    ("program_placed_by_args", {"args": "-e {program} 'two words' x", "out": "two words|x\n"},
     "echo \"$1|$2\"", 10, True),
    ("args_after_program", {"args": "a b", "out": "a b\n"}, "echo \"$@\"", 10, True),
    ("raw_keeps_progress", {"raw": "", "out": "parse\nExecution took 0 seconds.\n"},
     "echo parse; echo 'Execution took 0 seconds.'", 10, True),
    ("own_worker_line_kept", {"out": "Worker x\n"}, "echo 'Worker x'", 10, True),
    ("working_directory_is_the_folder", {"out": "found\n"}, "test -f ./working_directory_is_the_folder.drune "
     "&& echo found", 10, True),
    ("scratch_folder_holds_listed_files", {"files": "scratch_folder_holds_listed_files.out\n", "out": "ok\n"},
     "test -f scratch_folder_holds_listed_files.out && test ! -f progress_and_profile_filtered.drune "
     "&& touch scratch_left.txt && echo ok", 10, True),
    ("scratch_folder_leaves_nothing", {}, "test ! -e scratch_left.txt", 10, True),
    ("hang", {}, "sleep 20", 1, False),
    ("crash", {}, "kill -SEGV $$", 10, False),
    ("sanitizer_report", {}, "echo 'ERROR: AddressSanitizer: heap-use-after-free' >&2", 10, False),
    ("standard_error_compared", {"err": "x.drune:1:2: error: y\n"}, "echo 'x.drune:1:2: error: y' >&2", 10, True),
    ("standard_error_differs", {"err": "x.drune:1:2: error: y\n"}, "echo 'x.drune:1:3: error: y' >&2", 10, False),
    ("standard_error_not_looked_at_without_err", {}, "echo anything >&2", 10, True),
    # {compiled} is a path in an empty folder; the stand-in dump program prints the file it is given
    ("compiled_file_dumped", {"args": "{program} {compiled}", "dump": "x\n"}, "echo x > \"$1\"", 10, True),
    ("compiled_file_differs", {"args": "{program} {compiled}", "dump": "y\n"}, "echo x > \"$1\"", 10, False),
    ("compiled_file_not_expected", {"args": "{program} {compiled}"}, "echo x > \"$1\"", 10, False),
    ("nothing_compiled_as_expected", {"args": "{program} {compiled}"}, "true", 10, True),
    ("compiled_file_missing", {"args": "{program} {compiled}", "dump": "x\n"}, "true", 10, False),
    ("file_left_beside_compiled", {"args": "{program} {compiled}", "dump": "x\n"},
     "echo x > \"$1\"; echo x > \"$1.tmp\"", 10, False),
    ("retries_within_bound", {"retries": "2", "out": "done\n"},
     "echo 'retrying transaction'; echo done; echo 'retrying transaction'", 10, True),
    ("retries_over_bound", {"retries": "1", "out": "done\n"},
     "echo 'retrying transaction'; echo done; echo 'retrying transaction'", 10, False),
    ("memory_within_bound", {"memory": "64"}, "true", 10, True),
    ("memory_over_bound", {"memory": "16", "out": "40000000\n"},
     "x=$(head -c 40000000 /dev/zero | tr '\\0' a); echo ${#x}", 10, False),
    ("windowed_merges_error_output", {"out": "a\nbox\nb\n"}, "echo a; echo box >&2; echo b", 10, True,
     ["--windowed"]),
    ("windowed_has_no_display", {"out": "none\n"}, "echo ${DISPLAY:-none}", 10, True, ["--windowed"]),
    ("windowed_sanitizer_report", {}, "echo 'ERROR: AddressSanitizer: heap-use-after-free' >&2", 10, False,
     ["--windowed"]),
    # the merged stream's load error lines are compared with .err, the rest with .win.out when there is one
    ("windowed_error_lines_apart", {"out": "console\n", "win.out": "box\n", "err": "x.drune:1:2: error: y\n"},
     "echo 'x.drune:1:2: error: y' >&2; echo box >&2", 10, True, ["--windowed"]),
    ("windowed_error_line_differs", {"err": "x.drune:1:2: error: y\n"}, "echo 'x.drune:9:2: error: y' >&2", 10,
     False, ["--windowed"]),
]

# What the harness runs as karovel_dump: "--workers" and the file, whose contents it prints.
FAKE_DUMP = "#!/bin/sh\ntest \"$1\" = --workers && cat \"$2\"\n"


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        fake_dump = os.path.join(folder, "fake_dump")
        with open(fake_dump, "w") as f:
            f.write(FAKE_DUMP)
        os.chmod(fake_dump, 0o755)
        for name, files, text, timeout, passes, *options in CASES:
            program = os.path.join(folder, name + ".drune")
            with open(program, "w") as f:
                f.write(text + "\n")
            for ext, content in files.items():
                with open(os.path.join(folder, f"{name}.{ext}"), "w") as f:
                    f.write(content)
            extra = options[0] if options else []
            done = subprocess.run([sys.executable, HARNESS, "--exe", "/bin/sh", "--dump-exe", fake_dump,
                                   "--timeout", str(timeout), "--check-memory", *extra, program],
                                  capture_output=True, text=True, env=dict(os.environ, DISPLAY=":77"))
            if (done.returncode == 0) != passes:
                failures += 1
                print(f"{name}: the harness {'failed' if done.returncode else 'passed'}, expected the opposite")
                print(done.stdout + done.stderr)
    print(f"{len(CASES) - failures} of {len(CASES)} harness cases behave")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
