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
