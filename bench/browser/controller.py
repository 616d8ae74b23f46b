#!/usr/bin/env python3
"""The measuring half of bench/browser/controller.sh (which starts the
service, the stand-in guest and its scripted controller and hands their
details over in the environment).

Pooled latency: BENCH_CALLS (300) sequential POST /api/browser/info through
the service on one kept-open connection, against two floors measured in the
same run: (a) the same request over one kept-open `ssh -W 127.0.0.1:18500`
(the bare forward) and (b) GET /api/browser/preferences on the service (its
own hop, guard and JSON). Goal: median <= 1.25 x (a + b), and the service's
calls arrive over exactly one forward (the controller's `conn`).

Streaming: BENCH_STREAM_BYTES (256 MiB) uploaded through
POST /api/browser/files/uploads/{id} and pulled as the content of a
retryable failed download, against the same bytes pushed to /upload-file
and pulled from /download-file over one bare `ssh -W`. Goal: >= 0.8 x the
bare forward's throughput both ways. Reported: the service's CPU time per
GiB, and a saved download served by the service against curl reading the
same file (report only).
"""
import hashlib
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

E = os.environ
PORT = int(E["BENCH_PORT"])
COOKIE = E["BENCH_COOKIE"]
ORIGIN = E["BENCH_ORIGIN"]
SSH_CONFIG = E["BENCH_SSH_CONFIG"]
TARGET = E["BENCH_TARGET"]
TOKEN = E["BENCH_TOKEN"]
INSTANCE = E["BENCH_INSTANCE"]
SERVICE_PID = int(E["BENCH_SERVICE_PID"])
UPLOAD_ID = E["BENCH_UPLOAD_ID"]
DOWNLOAD_ID = E["BENCH_DOWNLOAD_ID"]
SAVED_ID = E["BENCH_SAVED_ID"]
PAYLOAD = E["BENCH_PAYLOAD"]
SAVED_FILE = E["BENCH_SAVED_FILE"]
CALLS = int(E.get("BENCH_CALLS", "300"))
ROUNDS = int(E.get("BENCH_ROUNDS", "3"))
CHUNK = 1 << 20


def fail(text):
    print("controller bench: " + text, file=sys.stderr)
    sys.exit(1)


def verdict(ok):
    return "ok" if ok else "MISSED"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Service:
    """One kept-open connection to the service with the session."""

    def __init__(self):
        self.conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=600, blocksize=CHUNK)

    def request(self, method, path, body=None, headers=None, sink=None):
        h = {"Cookie": COOKIE, "Origin": ORIGIN, "Host": f"localhost:{PORT}"}
        if headers:
            h.update(headers)
        self.conn.request(method, path, body=body, headers=h)
        resp = self.conn.getresponse()
        if sink is None:
            data = resp.read()
            return resp.status, data
        n = 0
        while True:
            block = resp.read(CHUNK)
            if not block:
                break
            n += len(block)
        return resp.status, n


class Forward:
    """One kept-open `ssh -F <ssh.config> -W 127.0.0.1:18500 <target>` speaking HTTP/1.1."""

    def __init__(self):
        self.p = subprocess.Popen(
            ["ssh", "-F", SSH_CONFIG, "-T", "-W", "127.0.0.1:18500", TARGET],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.buf = b""

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)

    def _fill(self):
        block = self.p.stdout.read(CHUNK)
        if not block:
            fail("the bare forward ended")
        self.buf += block

    def request(self, method, path, body=b"", body_file=None, size=0, count_only=False):
        head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:18500\r\n"
                f"Authorization: Bearer {TOKEN}\r\n")
        if body_file is not None:
            head += f"Content-Type: application/octet-stream\r\nContent-Length: {size}\r\n"
        elif method == "POST":
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        self.p.stdin.write(head.encode() + b"\r\n" + (body if body_file is None else b""))
        if body_file is not None:
            with open(body_file, "rb") as f:
                while True:
                    block = f.read(CHUNK)
                    if not block:
                        break
                    self.p.stdin.write(block)
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        header, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = header.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        length = None
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        if length is None:
            fail("the controller's reply has no Content-Length: " + lines[0])
        got = 0
        data = b""
        while got < length:
            if not self.buf:
                self._fill()
            take = self.buf[:length - got]
            self.buf = self.buf[len(take):]
            got += len(take)
            if not count_only:
                data += take
        return status, (got if count_only else data)


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def measure(into, call, ok, what):
    """Times one call answering (status, result); fails unless it is 200 and ok."""
    t, (status, got) = timed(call)
    if status != 200 or not ok(got):
        fail(f"{what} answered {status}")
    into.append(t)
    return got


def controller_conns(path, skip_query=None):
    conns = set()
    with open(os.path.join(INSTANCE, "browser-controller.jsonl")) as f:
        for line in f:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if rec.get("path") != path:
                continue
            if skip_query is not None and skip_query in (rec.get("query") or ""):
                continue
            conns.add(rec.get("conn"))
    return conns


def latency():
    svc = Service()
    fwd = Forward()
    body = b"{}"
    service, bare, prefs = [], [], []
    # A few calls first, so that every path is warm.
    for _ in range(5):
        svc.request("POST", "/api/browser/info", body, {"Content-Type": "application/json"})
        fwd.request("POST", "/info?floor=1", body)
        svc.request("GET", "/api/browser/preferences")
    expected = None
    for _ in range(CALLS):
        t, (status, data) = timed(lambda: svc.request(
            "POST", "/api/browser/info", body, {"Content-Type": "application/json"}))
        if status != 200 or len(data) != 200:
            fail(f"POST /api/browser/info answered {status} with {len(data)} bytes")
        expected = expected or data
        if data != expected:
            fail("the service changed the controller's reply")
        service.append(t)
        t, (status, data) = timed(lambda: fwd.request("POST", "/info?floor=1", body))
        if status != 200 or data != expected:
            fail(f"the bare forward answered {status}")
        bare.append(t)
        t, (status, _) = timed(lambda: svc.request("GET", "/api/browser/preferences"))
        if status != 200:
            fail(f"GET /api/browser/preferences answered {status}")
        prefs.append(t)
    fwd.close()
    ms = lambda v: statistics.median(v) * 1000
    s, a, b = ms(service), ms(bare), ms(prefs)
    conns = controller_conns("/info", skip_query="floor")
    print(f"controller bench: pooled request latency, {CALLS} sequential calls; "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}")
    print(f"  service  POST /api/browser/info          median {s:.3f} ms")
    print(f"  (a)      the same over a bare ssh -W     median {a:.3f} ms")
    print(f"  (b)      GET /api/browser/preferences    median {b:.3f} ms")
    ratio = s / (a + b)
    print(f"  service/(a+b) {ratio:.2f}x (goal <= 1.25: {verdict(ratio <= 1.25)})")
    print(f"  ssh -W forwards the service opened: {len(conns)} (goal 1: {verdict(len(conns) == 1)})")


def streaming():
    size = os.path.getsize(PAYLOAD)
    with open(PAYLOAD, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    mib = size / (1 << 20)
    up_svc, up_bare, down_svc, down_bare, saved_svc, saved_curl = [], [], [], [], [], []
    cpu = 0.0
    moved = 0
    upload_path = f"/api/browser/files/uploads/{UPLOAD_ID}?name=payload.bin"
    uploaded = lambda data: json.loads(data).get("size") == size
    whole = lambda n: n == size
    for _ in range(ROUNDS):
        svc = Service()
        c0 = cpu_seconds(SERVICE_PID)
        with open(PAYLOAD, "rb") as f:
            measure(up_svc, lambda: svc.request(
                "POST", upload_path, f, {"Content-Type": "application/octet-stream",
                                         "Content-Length": str(size)}),
                    uploaded, "the upload through the service")
        measure(down_svc, lambda: svc.request(
            "GET", f"/api/browser/files/downloads/{DOWNLOAD_ID}/content", sink=True),
                whole, "the download through the service")
        cpu += cpu_seconds(SERVICE_PID) - c0
        moved += 2 * size
        measure(saved_svc, lambda: svc.request(
            "GET", f"/api/browser/files/downloads/{SAVED_ID}/content", sink=True),
                whole, "the saved download")
        measure(saved_curl, lambda: (200, int(subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "file://" + SAVED_FILE],
            capture_output=True, check=True).stdout)), whole, "curl of the file")
        fwd = Forward()
        measure(up_bare, lambda: fwd.request(
            "POST", f"/upload-file?id={UPLOAD_ID}&name=payload.bin", body_file=PAYLOAD, size=size),
                uploaded, "the bare upload")
        measure(down_bare, lambda: fwd.request(
            "GET", f"/download-file?id={DOWNLOAD_ID}", count_only=True), whole, "the bare download")
        fwd.close()
    # The controller saw the same bytes both ways.
    with open(os.path.join(INSTANCE, "browser-controller.jsonl")) as f:
        sums = {json.loads(l).get("sha256") for l in f if '"/upload-file"' in l}
    if sums != {digest}:
        fail("an upload reached the controller changed")
    rate = lambda v: mib / statistics.median(v)
    print(f"controller bench: streaming {mib:.0f} MiB, median of {ROUNDS} rounds")
    for label, svc_t, bare_t in (("upload", up_svc, up_bare), ("download", down_svc, down_bare)):
        r = rate(svc_t) / rate(bare_t)
        print(f"  {label:8s} service {rate(svc_t):8.1f} MiB/s   bare ssh -W {rate(bare_t):8.1f} MiB/s"
              f"   {r:.2f}x (goal >= 0.8: {verdict(r >= 0.8)})")
    print(f"  service CPU: {cpu / (moved / (1 << 30)):.2f} s per GiB streamed")
    print(f"  saved download: service {rate(saved_svc):.1f} MiB/s, curl of the file "
          f"{rate(saved_curl):.1f} MiB/s (report only)")


if __name__ == "__main__":
    latency()
    streaming()
