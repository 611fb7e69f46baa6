#!/usr/bin/env python3
"""Runs one Drune program test that talks TCP with a peer on loopback: <case>.drune beside <case>.peer.py.

The peer module defines one of:
  serve(listener)  the program is the client: listener is a listening socket on a free loopback port; serve runs
                   in a thread beside the program and may raise to fail the test.
  drive(port)      the program is the server: it listens on port; drive runs once the port listens (real clients
                   such as nc or curl are started from here) and may raise to fail the test.

The program reads the port number from the first line of its standard input. A server program gets its standard
input closed after drive has returned, which is how it is told to stop. Then, as for every program test, the
standard output (progress lines filtered) is compared with <case>.out and the exit status with <case>.status;
<case>.err, when present, is compared with the standard error.
"""
import argparse
import importlib.util
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_program_test  # noqa: E402
from peer_support import free_port, listening  # noqa: E402

LISTEN_WAIT = 20.0


def load_peer(path):
    spec = importlib.util.spec_from_file_location("peer", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_client_case(peer, words, folder, timeout):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    failure = []

    def serve():
        try:
            peer.serve(listener)
        except Exception as e:  # reported after the program ended
            failure.append(e)

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    try:
        done = subprocess.run(words, cwd=folder, timeout=timeout, capture_output=True, input=f"{port}\n".encode())
    except subprocess.TimeoutExpired as e:
        listener.close()
        failure.append(AssertionError(f"no end within {timeout} seconds"))
        return -9, e.stdout or b"", e.stderr or b"", failure
    server.join(timeout)
    listener.close()
    if server.is_alive():
        failure.append(AssertionError("the peer did not finish"))
    return done.returncode, done.stdout, done.stderr, failure


def run_server_case(peer, words, folder, timeout):
    port = free_port()
    process = subprocess.Popen(words, cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdin.write(f"{port}\n".encode())
    process.stdin.flush()
    failure = []
    start = time.monotonic()
    while not listening(port):
        if process.poll() is not None or time.monotonic() - start > LISTEN_WAIT:
            failure.append(AssertionError(f"the program never listened on port {port}"))
            break
        time.sleep(0.02)
    if not failure:
        try:
            peer.drive(port)
        except Exception as e:
            failure.append(e)
    try:
        # communicate closes the standard input first: that is the server's stop
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate()
        failure.append(AssertionError(f"no end within {timeout} seconds after standard input closed"))
    return process.returncode, stdout, stderr, failure


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True, help="the interpreter to run")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before the run counts as hung")
    parser.add_argument("case", help="path of the <case>.drune program")
    options = parser.parse_args()

    folder = os.path.dirname(os.path.abspath(options.case))
    program_name = os.path.basename(options.case)
    stem = os.path.join(folder, os.path.splitext(program_name)[0])
    peer = load_peer(stem + ".peer.py")
    words = [os.path.abspath(options.exe), program_name]
    runner = run_server_case if hasattr(peer, "drive") else run_client_case
    status, stdout, stderr, failure = runner(peer, words, folder, options.timeout)

    output = run_program_test.filter_progress(stdout.decode("latin-1"))
    errors = stderr.decode("latin-1")
    expected_output = run_program_test.read_optional(stem + ".out", "")
    expected_status = int(run_program_test.read_optional(stem + ".status", "0").strip() or "0")
    expected_errors = run_program_test.read_optional(stem + ".err")

    failed = False
    for e in failure:
        print(f"FAIL: peer: {e!r}")
        failed = True
    if status is None or status < 0:
        print(f"FAIL: ended by signal {-status if status else '?'}")
        failed = True
    elif status % 256 != expected_status % 256:
        print(f"FAIL: exit status {status}, expected {expected_status % 256}")
        failed = True
    if output != expected_output:
        print("FAIL: standard output differs")
        run_program_test.show_difference(expected_output, output)
        failed = True
    if run_program_test.standard_error_fails(errors, expected_errors):
        failed = True
    return run_program_test.report_result(failed, words, folder, errors)


if __name__ == "__main__":
    sys.exit(main())
