#!/usr/bin/env python3
"""The measuring client of bench/guest/real_suite.sh: one measure over the
service's own WebSocket routes, as the page opens them (its Origin and
session cookie on 127.0.0.1:PORT).

  real_suite_client.py echo PORT ORIGIN COOKIE TERMINAL_ID N
      N single keystrokes into `exec cat` (after `stty raw -echo`) on the
      terminal's stream, each after the previous came back; prints one
      round trip in microseconds a line
  real_suite_client.py frames PORT ORIGIN COOKIE PASSWORD SECONDS ENCODING
      the display stream (GET /api/vnc): VNC authentication with PASSWORD
      ("-": none offered is also taken), then full-screen updates asked one
      after the other (each request after the last update was read) for
      SECONDS; ENCODING "raw" or "zrle" (read, not decoded). Prints
      "frames F seconds S bytes B width W height H"
  real_suite_client.py frames-tcp PORT PASSWORD SECONDS ENCODING
      the same on a plain TCP connection to the VNC server on 127.0.0.1:PORT
      (an ssh -L forward of the guest's display port: no service)

Every wait is bounded (60 s); a missed one ends the run with exit 1.
"""
import base64
import os
import socket
import statistics
import struct
import sys
import time

LIMIT = 60.0


def die(why):
    sys.stderr.write("real_suite_client: %s\n" % why)
    sys.exit(1)


class WebSocket:
    def __init__(self, port, path, origin, cookie):
        self.sock = socket.create_connection(("127.0.0.1", port), LIMIT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        # The service takes the page's own host (its origin's).
        host = origin.split("://", 1)[-1]
        head = ("GET %s HTTP/1.1\r\nHost: %s\r\nOrigin: %s\r\nCookie: %s\r\n"
                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: %s\r\n\r\n" % (path, host, origin, cookie, key))
        self.sock.sendall(head.encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        reply, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status = reply.split(b"\r\n", 1)[0]
        if b" 101 " not in status + b" ":
            die("%s answered %s" % (path, status.decode(errors="replace")))
        self.data = b""  # binary payload not yet taken

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            die("the stream ended")
        self.buf += chunk

    def _need(self, n):
        while len(self.buf) < n:
            self._fill()

    def send(self, payload, opcode=2):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i & 3] for i, b in enumerate(payload)) if n < 4096 else \
            (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
        self.sock.sendall(head + mask + masked)

    def frame(self):
        """The next data frame's opcode and payload (pings answered)."""
        while True:
            self._need(2)
            b0, b1 = self.buf[0], self.buf[1]
            n, at = b1 & 0x7F, 2
            if n == 126:
                self._need(4)
                n, at = struct.unpack("!H", self.buf[2:4])[0], 4
            elif n == 127:
                self._need(10)
                n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
            self._need(at + n)
            payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
            opcode = b0 & 0x0F
            if opcode == 9:
                self.send(payload, 10)
                continue
            if opcode == 8:
                die("the stream was closed: %r" % payload[:120])
            return opcode, payload

    def take(self, n):
        """n bytes of the binary frames' payload."""
        while len(self.data) < n:
            opcode, payload = self.frame()
            if opcode in (0, 2):
                self.data += payload
        out, self.data = self.data[:n], self.data[n:]
        return out


def echo(port, origin, cookie, terminal, count):
    ws = WebSocket(port, "/api/terminals/%s/stream" % terminal, origin, cookie)
    ws.sock.settimeout(LIMIT)
    ws.send(b"stty raw -echo; printf 'RE''ADY\\n'; exec cat\r")
    seen = b""
    while b"READY" not in seen:
        seen += ws.take(1)
        if len(seen) > 1 << 20:
            die("no marker")
    # Whatever the shell printed after the marker.
    time.sleep(0.2)
    ws.data = b""
    letters = b"abcdefghijklmnopqrstuvwxyz"
    for i in range(count):
        key = letters[i % len(letters):i % len(letters) + 1]
        start = time.perf_counter_ns()
        ws.send(key)
        got = b""
        while key not in got:
            got += ws.take(1)
        print((time.perf_counter_ns() - start) // 1000, flush=True)


class Plain:
    """A VNC server's own TCP stream, read and written like the WebSocket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), LIMIT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.data = bytearray()

    def send(self, payload):
        self.sock.sendall(payload)

    def take(self, n):
        while len(self.data) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                die("the stream ended")
            self.data += chunk
        out = bytes(self.data[:n])
        del self.data[:n]
        return out


def vnc_response(password, challenge):
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
    from cryptography.hazmat.primitives.ciphers import Cipher, modes
    key = bytearray(8)
    for i, b in enumerate(password.encode()[:8]):
        key[i] = int("{:08b}".format(b)[::-1], 2)
    # Triple DES under three equal keys is single DES, which VNC fixes.
    enc = Cipher(TripleDES(bytes(key) * 3), modes.ECB()).encryptor()
    return enc.update(challenge) + enc.finalize()


def frames(ws, password, seconds, encoding):
    ws.sock.settimeout(LIMIT)
    version = ws.take(12)
    if not version.startswith(b"RFB 003."):
        die("not RFB: %r" % version)
    ws.send(b"RFB 003.008\n")
    types = ws.take(ws.take(1)[0])
    if 2 in types and password != "-":
        ws.send(b"\x02")
        ws.send(vnc_response(password, ws.take(16)))
    elif 1 in types:
        ws.send(b"\x01")
    else:
        die("security types %r" % types)
    if ws.take(4) != b"\0\0\0\0":
        die("authentication refused")
    ws.send(b"\x01")
    init = ws.take(24)
    width, height = struct.unpack("!HH", init[:4])
    ws.take(struct.unpack("!I", init[20:24])[0])
    # 32 bits a pixel, true colour, little-endian: the same pixels on both.
    ws.send(b"\x00\0\0\0" + struct.pack("!BBBBHHHBBB3x", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0))
    code = {"raw": 0, "zrle": 16}[encoding]
    ws.send(struct.pack("!BxHi", 2, 1, code))
    request = struct.pack("!BBHHHH", 3, 0, 0, 0, width, height)
    count, total = 0, 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        ws.send(request)
        while True:
            kind = ws.take(1)[0]
            if kind == 0:
                break
            if kind == 2:
                continue
            if kind == 3:
                ws.take(struct.unpack("!I", ws.take(7)[3:7])[0])
                continue
            die("server message %d" % kind)
        rects = struct.unpack("!xH", ws.take(3))[0]
        for _ in range(rects):
            x, y, w, h, enc = struct.unpack("!HHHHi", ws.take(12))
            if enc == 0:
                total += len(ws.take(w * h * 4))
            elif enc == 16:
                total += len(ws.take(struct.unpack("!I", ws.take(4))[0]))
            else:
                pass  # a pseudo-encoding carries nothing here
        count += 1
    elapsed = time.monotonic() - start
    print("frames %d seconds %.3f bytes %d width %d height %d" % (count, elapsed, total, width, height))


def main(argv):
    if len(argv) == 6 and argv[0] == "echo":
        echo(int(argv[1]), argv[2], argv[3], argv[4], int(argv[5]))
    elif len(argv) == 7 and argv[0] == "frames":
        frames(WebSocket(int(argv[1]), "/api/vnc", argv[2], argv[3]), argv[4], float(argv[5]), argv[6])
    elif len(argv) == 5 and argv[0] == "frames-tcp":
        frames(Plain(int(argv[1])), argv[2], float(argv[3]), argv[4])
    else:
        die(__doc__.strip().splitlines()[2])


if __name__ == "__main__":
    main(sys.argv[1:])
