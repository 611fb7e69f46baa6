import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from peer_support import accept, expect, expect_closed  # noqa: E402


def serve(listener):
    with accept(listener) as conn:
        expect(conn, b"ping\n")
        conn.sendall(b"pong")
        expect(conn, b"abc\0")
        conn.sendall(b"rawdata\0wxyz")
        expect(conn, b"bye\n")
        expect_closed(conn)
