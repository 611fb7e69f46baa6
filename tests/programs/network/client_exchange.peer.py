from peer_support import accept, expect, expect_closed


def serve(listener):
    with accept(listener) as conn:
        expect(conn, b"ping\n")
        conn.sendall(b"pong")
        expect(conn, b"abc\0")
        conn.sendall(b"rawdata\0wxyz")
        expect(conn, b"bye\n")
        expect_closed(conn)
