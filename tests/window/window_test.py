#!/usr/bin/env python3
"""Runs one window test of karovel_win in an X server of its own (Xvfb): the program beside this file with the
case's name, driven with xdotool as a user would, its output and exit status checked.

Usage: window_test.py --exe KAROVEL_WIN CASE     (window_test.py --list names the cases)
"""
import argparse
import os
import queue
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")
PROGRESS = re.compile(r"(Loading program .*|Reading text program|Size: -?\d+|initpredefworkers\(\)|parse|"
                      r"Execution start with .*|init_sync_primitives|make_lookup_arrays\(\)|thread end|"
                      r"Execution took -?\d+ seconds\.)")
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:")
WAIT = 60  # seconds for anything the program should do (a sanitizer build on a busy machine is slow)


class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


class Display:
    """An Xvfb server that picks its own free display number; it goes when the case ends.

    -noreset: by default the server starts over each time its last client leaves, and every xdotool run is a client
    that comes and goes. A program that opened the display just then found no server and ran as one without a
    display, so its window never appeared.
    """

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                        "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                       stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise TestFailure("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip())
        return self

    def __exit__(self, *exc):
        self.server.terminate()
        self.server.wait()

    def xdotool(self, *words):
        done = subprocess.run(["xdotool", *words], env=self.env, capture_output=True, text=True, timeout=WAIT)
        return done.stdout.split()

    def find(self, title):
        """The id of the shown window with exactly this title, waiting for it to appear."""
        deadline = time.time() + WAIT
        while time.time() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$")
            if found:
                return found[0]
            time.sleep(0.05)
        raise TestFailure(f"no window titled {title!r} appeared")

    def visible(self, title):
        return bool(self.xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$"))

    def click(self, window, x, y):
        # no --sync: it waits for the pointer to move, which it never does when it is there already; the server
        # takes one client's requests in order anyway
        self.xdotool("mousemove", "--window", window, str(x), str(y))
        self.xdotool("click", "1")

    def type_into(self, window, x, y, text):
        """Clicks the text box at (x, y) of the window, then types, keys going to the window under the pointer."""
        self.click(window, x, y)
        self.xdotool("type", "--delay", "5", text)

    def key(self, window, name):
        self.xdotool("mousemove", "--window", window, "5", "5")
        self.xdotool("key", name)

    def close(self, window):
        """Escape closes a window, as the window manager's close does."""
        self.key(window, "Escape")


RUNS = []  # every run of the case, stopped when it ends


class Run:
    """karovel_win on one program, its standard output read line by line as it comes."""

    def __init__(self, exe, display_env, program, env_change=None):
        env = dict(display_env)
        # the font library's caches, made when the first window draws text, are never freed
        suppressions = "suppressions=" + os.path.join(HERE, "lsan_suppressions.txt")
        env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), suppressions]))
        for name, value in (env_change or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        self.process = subprocess.Popen([exe, program], cwd=HERE, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.output = queue.Queue()  # the program's output lines, read as they come by a thread of their own
        self.error_lines = []
        threading.Thread(target=self.read_output, daemon=True).start()
        self.error_reader = threading.Thread(target=lambda: self.error_lines.extend(self.process.stderr), daemon=True)
        self.error_reader.start()
        RUNS.append(self)

    def read_output(self):
        for line in self.process.stdout:
            self.output.put(line)
        self.output.put(None)

    def read_line(self):
        """The next line of the program's own output (progress lines skipped), waiting for it."""
        while True:
            try:
                line = self.output.get(timeout=WAIT)
            except queue.Empty:
                raise TestFailure(f"no output line within {WAIT} seconds; had {self.lines}") from None
            if line is None:
                self.output.put(None)
                raise TestFailure(f"output ended; had {self.lines}")
            line = line.rstrip("\n")
            if not PROGRESS.fullmatch(line):
                self.lines.append(line)
                return line

    def expect_line(self, expected):
        line = self.read_line()
        check(line == expected, f"output line {line!r}, expected {expected!r}")

    def send(self, text):
        self.process.stdin.write(text)
        self.process.stdin.flush()

    def finish(self, status=0):
        """Waits for the end; the rest of the output must be progress lines alone and the exit status the one given
        (or one of a tuple of them)."""
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise TestFailure(f"no end within {WAIT} seconds; output {self.lines}")
        self.error_reader.join(WAIT)
        errors = "".join(self.error_lines)
        self.errors = errors
        rest = []
        while (line := self.output.get(timeout=WAIT)) is not None:
            rest.append(line.rstrip("\n"))
        check(not SANITIZER_REPORT.search(errors), "sanitizer report:\n" + errors)
        extra = [line for line in rest if not PROGRESS.fullmatch(line)]
        check(not extra, f"unexpected output {extra}")
        allowed = status if isinstance(status, tuple) else (status,)
        check(self.process.returncode % 256 in [s % 256 for s in allowed],
              f"exit status {self.process.returncode}, expected {status}\n{errors}")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def greeting(x, exe):
    """The example form: type a name, click Greet, the handler reads the box and greets; closing ends Main."""
    run = Run(exe, x.env, os.path.join(EXAMPLES, "greeting.drune"))
    form = x.find("Greeting")
    x.type_into(form, 100, 33, "Ada")
    x.click(form, 260, 33)
    run.expect_line("Hello, Ada!")
    x.close(form)
    run.expect_line("closed: Yes")
    run.finish()


def handlers(x, exe):
    run = Run(exe, x.env, "handlers.drune")
    window = x.find("Handlers")
    x.click(window, 70, 62)
    run.expect_line("first clicked")
    x.click(window, 190, 62)  # no handler: nothing happens
    x.type_into(window, 100, 22, "abc")
    x.click(window, 310, 62)
    run.expect_line("box: abc")
    x.click(window, 310, 62)
    run.expect_line("box: abc!")
    x.click(window, 70, 102)  # a builtin handler sets the box on the window-system thread
    x.click(window, 310, 62)
    run.expect_line("box: from builtin")
    x.click(window, 190, 102)
    run.expect_line("opened: ")
    x.xdotool("windowmove", x.find("Opened"), "600", "100")  # out of the way of the next clicks
    x.click(window, 310, 102)  # a builtin handler shows a window from the window-system thread
    x.xdotool("windowmove", x.find("Builtin opened"), "600", "300")
    x.click(window, 70, 62)
    run.expect_line("first clicked")
    x.close(window)
    run.expect_line("closed: Yes")
    run.finish()


def two_windows(x, exe):
    run = Run(exe, x.env, "two_windows.drune")
    first = x.find("First window")
    second = x.find("Second window")
    x.xdotool("windowmove", second, "400", "300")  # no window manager places them apart
    x.type_into(first, 60, 30, "one")
    x.type_into(second, 60, 30, "two")
    run.send("go\n")
    run.expect_line("first: one")
    run.expect_line("second: two")
    x.close(first)
    run.expect_line("first closed: Yes")
    check(x.visible("Second window"), "the second window went with the first")
    x.close(second)
    run.expect_line("second closed: Yes")
    run.expect_line("closed again: No")
    run.finish()


def box_types(x, exe):
    run = Run(exe, x.env, "box_types.drune")
    window = x.find("Box types")
    run.expect_line("ready")
    x.type_into(window, 60, 20, "secret")
    x.type_into(window, 60, 55, "12ab3")
    x.type_into(window, 60, 90, "zz")
    x.type_into(window, 60, 125, "plain")
    x.click(window, 60, 160)
    x.xdotool("type", "--delay", "5", "a")
    x.xdotool("key", "Return")
    x.xdotool("type", "--delay", "5", "b")
    run.send("go\n")
    for expected in ("secret", "123", "preset", "plain", "a", "b"):
        run.expect_line(expected)
    run.finish()


def values(x, exe):
    run = Run(exe, x.env, "values.drune")
    text = ("0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" * 3)[:150]
    run.expect_line("length set: 150")
    run.expect_line(text[:99])
    run.expect_line("length read: 99")
    run.expect_line("button: Go & see")
    run.expect_line("button set: Gone@")
    run.expect_line("missing: []")
    run.expect_line("twice: second")
    run.finish()


def syntax_error(x, exe):
    run = Run(exe, x.env, "syntax_error.drune")
    box = x.find("Drune Error")
    time.sleep(0.3)
    check(run.process.poll() is None, "the program ended before the box was answered")
    x.key(box, "Return")
    run.finish(status=-1)
    check("Missing 1 block close symbol(s)" not in run.errors, "the box text also went to standard error")


def fatal_report(x, exe):
    run = Run(exe, x.env, "fatal_report.drune")
    run.expect_line("before")
    box = x.find("Drune Error")
    geometry = x.xdotool("getwindowgeometry", "--shell", box)
    size = dict(word.split("=") for word in geometry)
    x.click(box, int(size["WIDTH"]) // 2, int(size["HEIGHT"]) - 20)  # the OK button
    run.finish(status=1)


def report_outlives_run(x, exe):
    """The run ends on one thread while another one's fatal report is up: the process waits for the answer."""
    run = Run(exe, x.env, "report_outlives_run.drune")
    run.expect_line("before")
    x.find("Drune Error")
    run.send("\n")  # End stops the engine; the threads are waited for two seconds, then the process ends
    time.sleep(3)
    check(x.visible("Drune Error"), "the report box went before it was answered")
    check(run.process.poll() is None, "the program ended before the box was answered")
    x.key(x.find("Drune Error"), "Return")
    # the run ended through End before the report's stop came, yet a report was shown: the run failed
    run.finish(status=1)


def no_display(x, exe):
    run = Run(exe, x.env, "no_display.drune", {"DISPLAY": None})
    run.expect_line("showing")
    run.finish(status=1)
    check("Show@Window cannot show the window \"Nowhere\": no display could be opened" in run.errors,
          "no report on standard error:\n" + run.errors)


CASES = {f.__name__: f for f in (greeting, handlers, two_windows, box_types, values, syntax_error, fatal_report,
                                 report_outlives_run, no_display)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", help="karovel_win")
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("case", nargs="?")
    options = parser.parse_args()
    if options.list:
        print(";".join(CASES))
        return 0
    with Display() as x:
        try:
            CASES[options.case](x, os.path.abspath(options.exe))
        except TestFailure as failure:
            print(f"FAIL: {failure}")
            return 1
        except subprocess.TimeoutExpired as timeout:
            print(f"FAIL: {timeout}")
            return 1
        finally:
            for run in RUNS:
                run.stop()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
