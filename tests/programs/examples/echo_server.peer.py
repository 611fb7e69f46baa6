"""Two nc clients at once, each sending lines (an empty one among them) and closing its side when done: each gets
exactly its own lines back."""
import threading

from peer_support import check_equal, run_tool


def drive(port):
    inputs = [b"first line\nsecond\n\nlast\n", b"".join(b"line %d of the other client\n" % i for i in range(200))]
    results = [None, None]
    failures = []

    def client(i):
        try:
            # -N: shut the connection down for writing at the end of input, so that the server sees the end
            results[i] = run_tool(["nc", "-N", "127.0.0.1", str(port)], inputs[i])
        except Exception as e:
            failures.append(e)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    for i in range(2):
        check_equal(f"client {i}", inputs[i], results[i])
