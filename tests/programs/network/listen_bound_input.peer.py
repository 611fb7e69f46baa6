from peer_support import check_equal, connect, read_to_end


def drive(port):
    for _ in range(3):
        with connect(port) as conn:
            check_equal("greeting", b"hello from the bound input\n", read_to_end(conn))
