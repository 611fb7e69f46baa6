"""curl asks for a page and gets the status line, the headers and the body; a POST is not served."""
from peer_support import check_equal, run_tool


def drive(port):
    body = b"Hello from Drune\nYou asked for /docs/index.html\n"
    expected = (b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
                % len(body)) + body
    check_equal("GET", expected, run_tool(["curl", "-s", "-i", f"http://127.0.0.1:{port}/docs/index.html"]))
    answer = run_tool(["curl", "-s", "-i", "-X", "POST", "-d", "x=1", f"http://127.0.0.1:{port}/form"])
    check_equal("POST status", b"HTTP/1.0 501 Not Implemented\r\n", answer.split(b"\n", 1)[0] + b"\n")
    # the body is what the headers said it is
    check_equal("POST body", b"Only GET is served here\n", answer.split(b"\r\n\r\n", 1)[1])
