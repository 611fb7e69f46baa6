#!/usr/bin/env python3
"""Load on the example HTTP server: 10,000 requests, 32 at a time, from wrk, against examples/http_server.drune
on 4 worker threads, and the same load against Python's threading http.server for comparison.

After a warm-up of 2,000 requests the script notes the server's open descriptors and resident memory; after the
measured run (and a short pause for the last connections to close) both must be back within 1 MiB of that level
(descriptors: the same count). wrk knows only durations: a response counter beside it lets the script interrupt it once
the run has its requests, and wrk then reports requests per second and latency percentiles over the time it ran.

    bench/http_load.py [--karovel PATH] [--requests N] [--concurrency N] [--threads N] [--skip-python]

Needs wrk (Debian package `wrk`, installed by scripts/install_deps.sh). Exit status 1 when a run fails or the
server's descriptors or memory did not come back.
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
DEFAULT_KAROVEL = os.path.join(REPO_DIR, "build", "release", "karovel_cmd")
SERVER_PROGRAM = os.path.join(REPO_DIR, "examples", "http_server.drune")
WRK_SCRIPT = os.path.join(BENCH_DIR, "http", "count_requests.lua")
PYTHON_SERVER = os.path.join(BENCH_DIR, "http", "python_server.py")
WRK_THREADS = 4
MIB_KB = 1024


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    wanted = f":{port:04X}"
    with open("/proc/net/tcp") as f:
        next(f)
        return any(line.split()[1].endswith(wanted) and line.split()[3] == "0A" for line in f)


def wait_for_listen(process, port, limit=20.0):
    start = time.monotonic()
    while not listening(port):
        if process.poll() is not None:
            raise RuntimeError(f"the server ended with status {process.returncode} before it listened")
        if time.monotonic() - start > limit:
            raise RuntimeError(f"the server did not listen on port {port} within {limit} s")
        time.sleep(0.02)


def resources(pid):
    """Open descriptors and resident memory (KiB) of the process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return fds, rss


def run_wrk(port, requests, concurrency):
    """wrk until `requests` responses came back; its requests per second, latency percentiles and errors."""
    with tempfile.NamedTemporaryFile(prefix="http_load_count_") as count:
        env = dict(os.environ, COUNT_FILE=count.name)
        words = ["wrk", f"-t{WRK_THREADS}", f"-c{concurrency}", "-d300s", "--timeout", "10s", "--latency", "-s",
                 WRK_SCRIPT, f"http://127.0.0.1:{port}/bench"]
        process = subprocess.Popen(words, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        start = time.monotonic()
        while os.path.getsize(count.name) < requests and process.poll() is None:
            if time.monotonic() - start > 280:
                break
            time.sleep(0.002)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
        with open(count.name, "rb") as f:
            marks = f.read()
    result = {"percentiles": {}, "failed": marks.count(b"x"), "errors": []}
    for line in stdout.splitlines():
        fields = line.split()
        if re.fullmatch(r"\s*\d+ requests in .*", line):
            result["count"] = int(fields[0])
        elif line.startswith("Requests/sec:"):
            result["rate"] = float(fields[1])
        elif re.fullmatch(r"\s*(50|90|99)% .*", line):
            result["percentiles"][fields[0].rstrip("%")] = milliseconds(fields[1])
        elif "Socket errors:" in line or "Non-2xx" in line:
            result["errors"].append(line.strip())
    if "count" not in result or "rate" not in result:
        raise RuntimeError(f"wrk gave no result:\n{stdout}\n{stderr}")
    return result


def milliseconds(text):
    """wrk's latency text (850.00us, 1.20ms, 2.00s) in milliseconds."""
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def settle(pid, level, limit=5.0):
    """The resources once the descriptors are back to `level`, or after `limit` seconds."""
    start = time.monotonic()
    now = resources(pid)
    while now[0] > level and time.monotonic() - start < limit:
        time.sleep(0.05)
        now = resources(pid)
    return now


def measure(name, process, port, options, check):
    wait_for_listen(process, port)
    run_wrk(port, options.warmup, options.concurrency)
    before = settle(process.pid, 0, 0.5)
    result = run_wrk(port, options.requests, options.concurrency)
    after = settle(process.pid, before[0])
    result.update(name=name, before=before, after=after, problems=[])
    if result["count"] < options.requests:
        result["problems"].append(f"only {result['count']} of {options.requests} requests were answered")
    if result["failed"] or result["errors"]:
        result["problems"].append(f"answers other than 200: {result['failed']}; wrk: {result['errors']}")
    if check:
        if after[0] != before[0]:
            result["problems"].append(f"open descriptors {before[0]} after warm-up, {after[0]} after the run")
        if after[1] - before[1] > MIB_KB:
            result["problems"].append(f"resident memory {before[1]} KiB after warm-up, {after[1]} KiB after the run")
    return result


def karovel_run(options):
    port = free_port()
    process = subprocess.Popen([options.karovel, "-t", str(options.threads), SERVER_PROGRAM],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    process.stdin.write(f"{port}\n".encode())
    process.stdin.flush()
    try:
        result = measure(f"karovel_cmd -t {options.threads}", process, port, options, check=True)
    finally:
        process.stdin.close()  # the example server stops when its standard input ends
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if process.returncode != 0:
        result["problems"].append(f"the server ended with status {process.returncode}")
    return result


def python_run(options):
    port = free_port()
    process = subprocess.Popen([sys.executable, PYTHON_SERVER, str(port)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)  # its tracebacks of connections wrk drops at the end
    try:
        return measure("python3 http.server (threading)", process, port, options, check=False)
    finally:
        process.terminate()
        process.wait()


def show(results, options):
    print(f"{options.requests} requests, {options.concurrency} at a time, wrk -t{WRK_THREADS}")
    print(f"{'server':34} {'requests':>8} {'req/s':>8} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8}")
    for r in results:
        p = r["percentiles"]
        print(f"{r['name']:34} {r['count']:8} {r['rate']:8.0f} {p['50']:8.2f} {p['90']:8.2f} {p['99']:8.2f}")
    for r in results:
        (fd0, rss0), (fd1, rss1) = r["before"], r["after"]
        print(f"{r['name']}: descriptors {fd0} -> {fd1}, resident memory {rss0} -> {rss1} KiB")
        for problem in r["problems"]:
            print(f"  PROBLEM: {problem}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--karovel", default=os.environ.get("KAROVEL_CMD", DEFAULT_KAROVEL))
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--warmup", type=int, default=2000)
    parser.add_argument("--concurrency", type=int, default=32)
    parser.add_argument("--threads", type=int, default=4, help="worker threads of karovel_cmd")
    parser.add_argument("--skip-python", action="store_true")
    options = parser.parse_args()
    results = [karovel_run(options)]
    if not options.skip_python:
        results.append(python_run(options))
    show(results, options)
    return 1 if any(r["problems"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
