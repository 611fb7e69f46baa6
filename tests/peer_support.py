"""What the loopback peers of the network program tests share."""
import socket

TIMEOUT = 20.0


def expect(conn, wanted):
    """Reads exactly the bytes wanted from conn, or raises."""
    conn.settimeout(TIMEOUT)
    got = b""
    while len(got) < len(wanted):
        chunk = conn.recv(len(wanted) - len(got))
        if not chunk:
            break
        got += chunk
    if got != wanted:
        raise AssertionError(f"expected {wanted!r}, got {got!r}")


def expect_closed(conn):
    """Raises unless the peer closes conn without sending anything more."""
    conn.settimeout(TIMEOUT)
    rest = conn.recv(1)
    if rest != b"":
        raise AssertionError(f"expected the connection to close, got {rest!r}")


def accept(listener):
    listener.settimeout(TIMEOUT)
    conn, _ = listener.accept()
    return conn


def connect(port):
    conn = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    conn.settimeout(TIMEOUT)
    return conn


def read_to_end(conn):
    """Everything conn receives until the peer closes it."""
    conn.settimeout(TIMEOUT)
    got = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return got
        got += chunk


def check_equal(what, expected, actual):
    if expected != actual:
        raise AssertionError(f"{what}: expected {expected!r}, got {actual!r}")


def run_tool(words, stdin=b""):
    """Runs a real client (nc, curl) to its end; returns its standard output, or raises when it fails."""
    import subprocess
    done = subprocess.run(words, input=stdin, capture_output=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(words)} ended with {done.returncode}: {done.stderr!r}")
    return done.stdout


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """Whether some socket listens on the port, read from the kernel's table so that no connection is made."""
    wanted = f":{port:04X} "
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if (fields[1] + " ").endswith(wanted) and fields[3] == "0A":
                        return True
        except OSError:
            pass
    return False
