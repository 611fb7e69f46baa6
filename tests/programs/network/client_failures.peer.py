from peer_support import accept


def serve(listener):
    with accept(listener) as conn:
        conn.sendall(b"ab")
    with accept(listener) as conn:
        conn.sendall(b"xyz")
        # closed before the program sees the end of this connection, so its last connect is refused
        listener.close()
