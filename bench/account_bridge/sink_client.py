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
import socket
import statistics
import sys
import threading
import time


def serve(conn):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
        if head.startswith(b"POST /bulk"):
            while conn.recv(1 << 20):
                pass
            conn.sendall(b"done")
            return
        if rest:
            conn.sendall(rest)
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return
            conn.sendall(chunk)


def sink(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(512)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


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
    answer = b""
    while not answer.endswith(b"\r\n\r\n"):
        c = s.recv(1)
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
