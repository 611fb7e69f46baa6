import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from peer_support import accept  # noqa: E402


def serve(listener):
    with accept(listener) as conn:
        conn.sendall(b"ab")
    with accept(listener) as conn:
        conn.sendall(b"xyz")
        # closed before the program sees the end of this connection, so its last connect is refused
        listener.close()
