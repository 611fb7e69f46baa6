from peer_support import accept, expect, expect_closed


def serve(listener):
    with accept(listener) as first:
        expect(first, b"first\n")
        expect_closed(first)
    with accept(listener) as second:
        expect(second, b"second\n")
        second.sendall(b"ok")
