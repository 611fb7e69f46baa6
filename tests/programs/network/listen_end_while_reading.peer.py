from peer_support import connect, read_to_end


def drive(port):
    # the run ends while the connection is open: the peer sees it closed
    with connect(port) as conn:
        read_to_end(conn)
