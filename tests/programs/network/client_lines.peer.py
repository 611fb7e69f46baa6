from peer_support import accept


def serve(listener):
    with accept(listener) as conn:
        # one send: a read that took more than its line would lose the rest
        conn.sendall(b"one\ntwo\nxabtail\n")
