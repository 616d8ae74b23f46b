"""The sink and the client of bench/account_bridge/run.sh.

  sink_client.py sink PATH          a Unix socket server: reads a request head,
                                    answers "HTTP/1.1 200 OK\\r\\n\\r\\n", then
                                    discards (head "POST /bulk") or echoes
  sink_client.py bulk ADDR|unix:PATH MIB HEAD
  sink_client.py pingpong ADDR|unix:PATH ROUNDS HEAD
  sink_client.py setup ADDR|unix:PATH COUNT HEAD

The client prints one figure: MiB/s, the median round trip in microseconds,
or connection set-ups per second. HEAD is the request head's extra header
line ("" for none)."""
import os
import selectors
import socket
import statistics
import sys
import time


class SinkConnection:
    """One connection of the sink: the head, then discarding or echoing."""

    def __init__(self, conn):
        self.conn = conn
        self.head = b""
        self.mode = None  # None while the head comes, then "bulk" or "echo"
        self.out = b""


def sink(path):
    # One thread and non-blocking sockets: the sink answers a new connection
    # in a few microseconds, so that it is not what the set-up rates measure.
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1024)
    s.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ, None)

    def close(c):
        sel.unregister(c.conn)
        c.conn.close()

    def flush(c):
        try:
            sent = c.conn.send(c.out)
        except BlockingIOError:
            sent = 0
        except OSError:
            close(c)
            return False
        c.out = c.out[sent:]
        sel.modify(c.conn, selectors.EVENT_READ | (selectors.EVENT_WRITE if c.out else 0), c)
        return True

    while True:
        for key, events in sel.select():
            if key.data is None:
                while True:
                    try:
                        conn, _ = s.accept()
                    except BlockingIOError:
                        break
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ, SinkConnection(conn))
                continue
            c = key.data
            if events & selectors.EVENT_WRITE and not flush(c):
                continue
            if not events & selectors.EVENT_READ or c.out:
                continue
            try:
                chunk = c.conn.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                if c.mode == "bulk":
                    c.conn.setblocking(True)
                    try:
                        c.conn.sendall(b"done")
                    except OSError:
                        pass
                close(c)
                continue
            if c.mode == "bulk":
                continue
            if c.mode == "echo":
                c.out = chunk
                flush(c)
                continue
            c.head += chunk
            if b"\r\n\r\n" not in c.head:
                continue
            head, rest = c.head.split(b"\r\n\r\n", 1)
            c.mode = "bulk" if head.startswith(b"POST /bulk") else "echo"
            c.out = b"HTTP/1.1 200 OK\r\n\r\n" + (rest if c.mode == "echo" else b"")
            flush(c)


def connect(addr):
    if addr.startswith("unix:"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(addr[5:])
    else:
        host, port = addr.rsplit(":", 1)
        s = socket.create_connection((host, int(port)))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def request(s, line, header):
    extra = (header + "\r\n") if header else ""
    s.sendall(("%s\r\n%s\r\n" % (line, extra)).encode())
    # Nothing follows the answer until this side sends again, so the
    # answer is read in whole chunks.
    answer = b""
    while not answer.endswith(b"\r\n\r\n"):
        c = s.recv(4096)
        if not c:
            raise SystemExit("no answer")
        answer += c
    if not answer.startswith(b"HTTP/1.1 200 "):
        raise SystemExit("refused: %r" % answer)


def main(argv):
    mode = argv[0]
    if mode == "sink":
        sink(argv[1])
        return
    addr, n, header = argv[1], int(argv[2]), argv[3]
    if mode == "bulk":
        s = connect(addr)
        request(s, "POST /bulk HTTP/1.1", header)
        buf = b"\0" * (1 << 20)
        start = time.monotonic()
        for _ in range(n):
            s.sendall(buf)
        s.shutdown(socket.SHUT_WR)
        s.recv(16)
        print("%.1f" % (n / (time.monotonic() - start)))
    elif mode == "pingpong":
        s = connect(addr)
        request(s, "CONNECT sink:1 HTTP/1.1", header)
        times = []
        for _ in range(n):
            t = time.perf_counter_ns()
            s.sendall(b"x")
            s.recv(1)
            times.append(time.perf_counter_ns() - t)
        print("%.1f" % (statistics.median(times) / 1000))
    elif mode == "setup":
        start = time.monotonic()
        for _ in range(n):
            s = connect(addr)
            request(s, "CONNECT sink:1 HTTP/1.1", header)
            s.close()
        print("%.1f" % (n / (time.monotonic() - start)))


if __name__ == "__main__":
    main(sys.argv[1:])
