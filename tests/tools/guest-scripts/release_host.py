"""Local HTTPS stand-ins for the tool release hosts, mirrors and package
registry, with a throw-away certificate authority (openssl).

A ReleaseHost serves routes on 127.0.0.1 over TLS. Each route holds the
bytes of one artifact and a behaviour, chosen per test:
  "range"      honours one byte range (206, or 416 past the end)
  "norange"    ignores Range and answers 200 with the whole body
  "stall"      honours ranges but stops sending after stall_after bytes and
               keeps the connection open until the host stops
  "badrange"   answers 206 with a Content-Range that does not match
  an integer   answers that HTTP status with a short body
A route may carry a script: a list of behaviours used by successive GETs
(the last one stays). HEAD always describes the whole artifact. Every
request is logged as (method, path, range header).
"""

import os
import re
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_ca(folder):
    """A throw-away CA and a server certificate for 127.0.0.1 and
    localhost; returns (ca certificate, server certificate, server key)."""
    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
                    "-out", ca_cert, "-days", "2", "-subj", "/CN=Throw-away test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca_cert, cert, key


class Route:
    def __init__(self, data=b"", behaviour="range", script=None, stall_after=0, headers=None, delay=0):
        self.data = data
        self.behaviour = behaviour
        self.script = list(script or [])
        self.stall_after = stall_after
        self.headers = headers or {}
        self.delay = delay

    def next_behaviour(self):
        if self.script:
            return self.script.pop(0) if len(self.script) > 1 else self.script[0]
        return self.behaviour


RANGE_RE = re.compile(r"^bytes=(\d+)-(\d*)$")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_HEAD(self):
        self._serve(head=True)

    def do_GET(self):
        self._serve(head=False)

    def _serve(self, head):
        host = self.server.host
        path = self.path.split("?", 1)[0]
        wanted = self.headers.get("Range")
        with host.lock:
            host.requests.append(("HEAD" if head else "GET", path, wanted))
            route = host.routes.get(path)
            behaviour = None if route is None else ("range" if head else route.next_behaviour())
        if route is None:
            return self._status(404)
        if route.delay:
            time.sleep(route.delay)
        if isinstance(behaviour, int):
            return self._status(behaviour)
        data = route.data
        if head:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Accept-Ranges", "bytes")
            for k, v in route.headers.items():
                self.send_header(k, v)
            self.end_headers()
            return
        start, end = 0, len(data) - 1
        m = RANGE_RE.match(wanted or "")
        if behaviour != "norange" and m:
            start = int(m.group(1))
            end = min(int(m.group(2)), len(data) - 1) if m.group(2) else len(data) - 1
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            shown = (start + 1, end) if behaviour == "badrange" else (start, end)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (shown[0], shown[1], len(data)))
        else:
            self.send_response(200)
        body = data[start:end + 1]
        self.send_header("Content-Length", str(len(body)))
        for k, v in route.headers.items():
            self.send_header(k, v)
        self.end_headers()
        try:
            if behaviour == "stall":
                self.wfile.write(body[:route.stall_after])
                self.wfile.flush()
                host.stopping.wait()
                return
            for at in range(0, len(body), 1 << 18):
                self.wfile.write(body[at:at + (1 << 18)])
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def _status(self, status):
        body = b"status %d\n" % status
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _Server(ThreadingHTTPServer):
    daemon_threads = True


class ReleaseHost:
    def __init__(self, folder, ca=None):
        self.ca_file, cert, key = ca or make_ca(folder)
        self.tls = (self.ca_file, cert, key)
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.server = _Server(("127.0.0.1", 0), _Handler)
        self.server.host = self
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return "https://127.0.0.1:%d" % self.server.server_address[1]

    def url(self, path):
        return self.base + path

    def add(self, path, route):
        with self.lock:
            self.routes[path] = route
        return self.url(path)

    def gets(self, path=None):
        with self.lock:
            return [r for r in self.requests if r[0] == "GET" and (path is None or r[1] == path)]

    def clear(self):
        with self.lock:
            self.requests.clear()

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()
