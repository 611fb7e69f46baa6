from peer_support import accept


def serve(listener):
    with accept(listener) as conn:
        conn.sendall(b"x" * (8 << 20))
