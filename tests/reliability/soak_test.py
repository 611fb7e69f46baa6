#!/usr/bin/env python3
"""Soak of the example HTTP server (examples/http_server.drune): many loopback connections from a real TCP client,
`--concurrency` at a time, some of them reset or closed before their request ends, and afterwards the server holds
what it held before.

After a warm-up the script notes the server's open descriptors (/proc/PID/fd), threads (/proc/PID/task) and
resident memory (VmRSS). Then it makes `--connections` connections of these kinds, in a fixed rotation:

  whole           a GET, the answer read to its end and compared byte for byte
  reset_midway    half a request, then a reset (SO_LINGER 0 and close)
  closed_midway   half a request, then an ordinary close
  reset_unread    the whole request, then a reset before the answer is read
  silent          a connection closed without a byte sent

Once the last connection is gone, descriptors and threads must come back to their level after the warm-up within a
few seconds, and resident memory must have grown by less than `--rss-growth-mib` (not checked with --sanitized: the
sanitizers' allocators keep freed memory in quarantine). Then the server's standard input is closed, which stops it:
it must end with status 0 and write no sanitizer report (the address sanitizer's leak check runs at exit).

    soak_test.py --exe build/release/karovel_cmd [--connections 10000] [--concurrency 32] [--sanitized]

With --open-files N the server runs with at most N open descriptors: with N well below the concurrency its accepts
fail for want of descriptors while connections wait in the listen queue, and it must serve them all once
descriptors come free.

Exit status 0 passed, 1 failed.
"""
import argparse
import os
import resource
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from peer_support import free_port, listening  # noqa: E402
from run_program_test import SANITIZER_REPORT  # noqa: E402

SERVER_PROGRAM = os.path.join(REPO_DIR, "examples", "http_server.drune")
KINDS = ["whole", "reset_midway", "whole", "closed_midway", "whole", "reset_unread", "whole", "silent", "whole",
         "whole"]
CLIENT_TIMEOUT = 60.0
LISTEN_WAIT = 30.0
SETTLE_LIMIT = 10.0
MIB_KB = 1024


def expected_answer(path):
    body = b"Hello from Drune\nYou asked for " + path + b"\n"
    head = (b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
            % len(body))
    return head + body


def reset(conn):
    """Closes conn with a reset instead of the orderly end of the stream."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def read_to_end(conn):
    got = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return got
        got += chunk


def one_connection(port, number, kinds=KINDS):
    """Makes connection `number`; returns a problem text, or None."""
    kind = kinds[number % len(kinds)]
    path = b"/soak/%d" % number
    request = b"GET " + path + b" HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: soak\r\n\r\n"
    conn = socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT)
    try:
        if kind == "whole":
            conn.sendall(request)
            answer = read_to_end(conn)
            conn.close()
            if answer != expected_answer(path):
                return f"connection {number}: answer {answer!r}"
        elif kind in ("reset_midway", "closed_midway"):
            conn.sendall(request[:len(request) // 2])
            if kind == "reset_midway":
                reset(conn)
            else:
                conn.close()
        elif kind == "reset_unread":
            conn.sendall(request)
            reset(conn)
        else:
            conn.close()
    except OSError as e:
        conn.close()
        return f"connection {number} ({kind}): {e!r}"
    return None


def run_connections(port, first, count, concurrency, kinds):
    """Connections first .. first + count - 1, `concurrency` at a time; returns the problems found and the time the
    slowest connection took."""
    lock = threading.Lock()
    next_number = [first]
    problems = []
    slowest = [0.0]

    def client():
        while True:
            with lock:
                number = next_number[0]
                if number >= first + count:
                    return
                next_number[0] += 1
            start = time.monotonic()
            problem = one_connection(port, number, kinds)
            took = time.monotonic() - start
            with lock:
                slowest[0] = max(slowest[0], took)
                if problem:
                    problems.append(problem)

    clients = [threading.Thread(target=client) for _ in range(concurrency)]
    for t in clients:
        t.start()
    for t in clients:
        t.join()
    return problems, slowest[0]


def resources(pid):
    """Open descriptors, threads and resident memory (KiB) of the process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return fds, threads, rss


def listen_overflows():
    """The kernel's count of connections dropped because a listen queue was full (every socket of the machine)."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(values.split()[names.split().index("ListenOverflows")])
    return 0


def settle(pid, level=None):
    """The resources once descriptors and threads are back to `level` (or have stopped falling), at most
    SETTLE_LIMIT seconds from now."""
    start = time.monotonic()
    now = resources(pid)
    quiet_since = time.monotonic()
    while time.monotonic() - start < SETTLE_LIMIT:
        if level and now[:2] == level[:2]:
            break
        if not level and time.monotonic() - quiet_since > 0.5:
            break
        time.sleep(0.05)
        later = resources(pid)
        if later[:2] != now[:2]:
            quiet_since = time.monotonic()
        now = later
    return now


def start_server(options, port):
    """The server, listening on port; None (and a problem noted) when it never listens."""
    # the leak check at exit is the address sanitizer's default; asked for here so that no setting outside turns
    # it off
    env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=1"])))
    limit = options.open_files

    def limit_open_files():
        if limit:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    process = subprocess.Popen([options.exe, "-q", "-t", str(options.threads), SERVER_PROGRAM], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=limit_open_files)
    process.stdin.write(f"{port}\n".encode())
    process.stdin.flush()
    start = time.monotonic()
    while not listening(port):
        if process.poll() is not None or time.monotonic() - start > LISTEN_WAIT:
            process.kill()
            process.communicate()
            print(f"FAIL: the server did not listen on port {port} within {LISTEN_WAIT} s (status "
                  f"{process.returncode})")
            return None
        time.sleep(0.02)
    return process


def stop_server(process, problems):
    """Closes the server's standard input and waits for its end; returns its standard error."""
    try:
        _, stderr = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        _, stderr = process.communicate()
        problems.append("the server did not end within 60 s of its standard input closing")
    errors = stderr.decode("latin-1")
    if process.returncode != 0:
        problems.append(f"the server ended with status {process.returncode}")
    if SANITIZER_REPORT.search(errors):
        problems.append("the server wrote a sanitizer report")
    return errors


def soak(options):
    port = free_port()
    process = start_server(options, port)
    if not process:
        return 1
    problems = []
    try:
        problems += run_connections(port, 0, options.warmup, options.concurrency, options.kinds)[0]
        before = settle(process.pid)
        overflows = listen_overflows()
        start = time.monotonic()
        found, slowest = run_connections(port, options.warmup, options.connections, options.concurrency,
                                         options.kinds)
        took = time.monotonic() - start
        overflows = listen_overflows() - overflows
        problems += found
        after = settle(process.pid, before)
    finally:
        errors = stop_server(process, problems)
    (fd0, th0, rss0), (fd1, th1, rss1) = before, after
    print(f"{options.connections} connections after a warm-up of {options.warmup}, {options.concurrency} at a time, "
          f"{options.connections - options.connections * options.kinds.count('whole') // len(options.kinds)} of them "
          f"cut short, "
          f"in {took:.2f} s ({options.connections / took:.0f} a second, the slowest {slowest * 1000:.0f} ms)")
    # a connection that finds the listen queue full waits for the client to open it again, a second later
    print(f"listen queue overflows meanwhile (every socket of the machine): {overflows}")
    print(f"descriptors {fd0} -> {fd1}, threads {th0} -> {th1}, resident memory {rss0} -> {rss1} KiB "
          f"({(rss1 - rss0) / MIB_KB:+.2f} MiB)")
    if fd1 != fd0:
        problems.append(f"open descriptors {fd0} after the warm-up, {fd1} after the run")
    if th1 != th0:
        problems.append(f"threads {th0} after the warm-up, {th1} after the run")
    if not options.sanitized and rss1 - rss0 >= options.rss_growth_mib * MIB_KB:
        problems.append(f"resident memory grew by {rss1 - rss0} KiB, the bound is {options.rss_growth_mib} MiB")
    for problem in problems[:20]:
        print(f"FAIL: {problem}")
    if problems and errors:
        print(errors[-4000:])
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True, help="the console interpreter, karovel_cmd")
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--warmup", type=int, default=None, help="connections before the first look (default: a "
                        "fifth of --connections, at most 2,000)")
    parser.add_argument("--concurrency", type=int, default=32)
    # one thread is not enough: the example's Get Input waits on its worker thread for the line that stops it
    parser.add_argument("--threads", type=int, default=4, help="worker threads of the server (at least 2)")
    parser.add_argument("--rss-growth-mib", type=float, default=5.0)
    parser.add_argument("--open-files", type=int, default=0,
                        help="the server's limit of open descriptors (RLIMIT_NOFILE), so that its accepts fail "
                        "while connections wait; 0 leaves the limit as it is")
    parser.add_argument("--sanitized", action="store_true", help="a sanitizer build: no bound on resident memory")
    parser.add_argument("--kinds", type=lambda text: text.split(","), default=KINDS,
                        help="a comma-separated rotation of kinds of connection instead of the usual one, e.g. "
                        "reset_unread alone: a leak of a few bytes in one kind then shows over many connections")
    options = parser.parse_args()
    unknown = set(options.kinds) - set(KINDS)
    if unknown:
        parser.error(f"no kind of connection named {', '.join(sorted(unknown))}")
    if options.warmup is None:
        options.warmup = min(options.connections // 5, 2000)
    return soak(options)


if __name__ == "__main__":
    sys.exit(main())
