#!/usr/bin/env bash
# Desktop entry benchmarks on loopback, with the full-mode test harness as
# both the desktop entry (`serve --desktop-entry`) and its local controller:
#
#  1. A small request forwarded through the entry to the local controller
#     (GET /api/status naming the connection) against the same request sent
#     to the controller directly, each over one kept-alive connection,
#     interleaved in rounds. Goal: the entry adds at most 0.5 ms to the
#     median.
#  2. A 64 MiB download through the entry (naming the local connection, as
#     in 1) against the same download from the controller directly, each
#     over one kept-alive connection, interleaved in rounds; the median
#     throughput of each path and their ratio. Goal: at least 0.8 times the
#     direct throughput. The full-mode service serves no file that large
#     yet, so the harness's blob route (TOLV_HARNESS_BLOB_ROUTE=1, GET
#     /api/harness/blob?bytes=N: fixed bytes with a Content-Length, streamed)
#     is the download; every body is checked byte for byte after its timing.
#     A third path, reported for reference, is the same download through a
#     bare relay of a few lines in a process of its own that moves the reply
#     with splice(2) through a 1 MiB pipe: the least any forwarder on this
#     machine adds, since the entry is one.
#  3. Local candidate to "connected" while the controller runs (the attach
#     path: the candidate names the controller id shown). Goal: median under
#     100 ms.
#  4. Local candidate to "connected" when the entry must start the
#     controller first (reported; each run cancels the candidate, which
#     releases the controller it started, so the next one starts anew).
#
#   bench/service/desktop.sh FULLMODE-HARNESS
#
# It builds nothing: give it a release build (make bench passes its own).
# Everything runs in a temporary HOME and configuration directory removed on
# the way out; every loop and wait is bounded.
#
# BENCH_DESKTOP_REQUESTS (default 400) requests per path and round,
# BENCH_DESKTOP_ROUNDS (5) rounds, BENCH_DESKTOP_DOWNLOADS (6) downloads per
# path and round, BENCH_DESKTOP_ATTACHES (30) attach runs,
# BENCH_DESKTOP_STARTS (8) start runs.
set -euo pipefail

harness=${1:-build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness}
if [ ! -x "$harness" ]; then
  echo "desktop bench: no harness at $harness (build a release first)" >&2
  exit 1
fi
harness="$(cd "$(dirname "$harness")" && pwd)/$(basename "$harness")"

exec python3 - "$harness" <<'PY'
import http.client
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

harness = sys.argv[1]
requests = int(os.environ.get("BENCH_DESKTOP_REQUESTS", "400"))
rounds = int(os.environ.get("BENCH_DESKTOP_ROUNDS", "5"))
attaches = int(os.environ.get("BENCH_DESKTOP_ATTACHES", "30"))
starts = int(os.environ.get("BENCH_DESKTOP_STARTS", "8"))
downloads = int(os.environ.get("BENCH_DESKTOP_DOWNLOADS", "6"))

work = tempfile.mkdtemp(prefix="tolv-desktop-bench-")
home = os.path.join(work, "home")
cfg = os.path.join(work, "cfg")
os.mkdir(home, 0o700)
os.mkdir(cfg, 0o700)
# TOLV_HARNESS_BLOB_ROUTE: the controllers serve the download of row 2.
env = {"HOME": home, "TOLV_CONFIG": os.path.join(cfg, "config.json"), "LANG": "C",
       "PATH": "/usr/bin:/bin", "TOLV_HARNESS_BLOB_ROUTE": "1"}
children = []

# The reference relay: one client connection, one upstream connection; the
# request bytes are copied, the reply bytes move through a pipe with splice.
RELAY = r"""
import fcntl, os, select, socket, sys
upstream_port = int(sys.argv[1])
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
print(ls.getsockname()[1], flush=True)
c, _ = ls.accept()
u = socket.create_connection(("127.0.0.1", upstream_port))
r, w = os.pipe()
fcntl.fcntl(w, 1031, 1 << 20)  # F_SETPIPE_SZ
while True:
    ready, _, _ = select.select([c, u], [], [])
    if c in ready:
        d = c.recv(65536)
        if not d:
            break
        u.sendall(d)
    if u in ready:
        n = os.splice(u.fileno(), w, 1 << 20)
        if n == 0:
            break
        while n:
            n -= os.splice(r, c.fileno(), n)
"""


def fail(text):
    raise SystemExit("desktop bench: " + text)


def start(args, name):
    err = open(os.path.join(work, name + ".err"), "wb")
    p = subprocess.Popen([harness] + args, env=env, stdout=subprocess.DEVNULL, stderr=err)
    children.append(p)
    return p


def host_of(rec):
    """The Host a service accepts: that of its origin (localhost or 127.0.0.1)."""
    return rec["origin"].split("://", 1)[1]


def record(path, pid=None, limit=30.0):
    """The control record at path once it names a service answering /healthz."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                rec = json.load(f)
            if pid is None or rec.get("pid") == pid:
                c = http.client.HTTPConnection("127.0.0.1", rec["port"], timeout=5)
                c.request("GET", "/healthz", headers={"Host": host_of(rec)})
                if c.getresponse().status == 200:
                    c.close()
                    return rec
        except (OSError, ValueError, KeyError, http.client.HTTPException):
            pass
        time.sleep(0.005)
    fail("no service at " + path)


class Service:
    """A kept-alive connection to one service with its session cookie."""

    def __init__(self, rec):
        self.rec = rec
        self.conn = http.client.HTTPConnection("127.0.0.1", rec["port"], timeout=60)
        launch = self.call("POST", "/api/launch", {"token": rec["token"]})
        ticket = json.loads(launch)["url"].split("#", 1)[1]
        self.conn.request("POST", "/api/session", json.dumps({"token": ticket}),
                          self.headers(True))
        r = self.conn.getresponse()
        r.read()
        m = re.match(r"(tolv_session_\d+=[^;]+)", r.getheader("Set-Cookie") or "")
        if r.status != 200 or not m:
            fail("no session with the service on port %d" % rec["port"])
        self.cookie = m.group(1)

    def headers(self, body, connection=None):
        h = {"Host": host_of(self.rec), "Origin": self.rec["origin"]}
        if body:
            h["Content-Type"] = "application/json"
        if getattr(self, "cookie", None):
            h["Cookie"] = self.cookie
        if connection:
            h["X-Tolv-Connection"] = connection
        return h

    def call(self, method, path, body=None, connection=None, want=200):
        data = None if body is None else json.dumps(body)
        self.conn.request(method, path, data, self.headers(data is not None, connection))
        r = self.conn.getresponse()
        text = r.read()
        if want is not None and r.status != want:
            fail("%s %s: %d %s" % (method, path, r.status, text[:200]))
        return text

    def json(self, method, path, body=None, want=200):
        return json.loads(self.call(method, path, body, want=want))


def candidate_connected(entry, body):
    """Makes a local candidate; the seconds until it is connected, and its id."""
    gen = entry.json("GET", "/api/client/context")["connection_id"]
    body = dict(body, connection_id=gen, mode="local")
    t0 = time.perf_counter()
    cand = entry.json("POST", "/api/client/candidate", body, want=202)
    deadline = time.monotonic() + 60
    while True:
        ctx = entry.json("GET", "/api/client/context")
        state = ctx.get("candidate", {}).get("connection", {}).get("state")
        if state != "connecting":
            break
        if time.monotonic() > deadline:
            fail("the candidate did not connect within 60 s")
    took = time.perf_counter() - t0
    if state != "connected":
        fail("the candidate ended %s: %s" % (state, ctx["candidate"]["connection"]))
    return took, cand["id"], gen


def pct(values, p):
    v = sorted(values)
    return v[max(0, min(len(v) - 1, int(round(p / 100.0 * len(v) + 0.5)) - 1))]


def ms(seconds):
    return "%.2f" % (seconds * 1000.0)


def mibs(rate):
    return "%.0f" % rate


def verdict(ok):
    return "ok" if ok else "MISSED"


control = os.path.join(cfg, "control.json")
try:
    entry_proc = start(["serve", "--desktop-entry"], "entry")
    entry = Service(record(os.path.join(cfg, "desktop-entry", "control.json"), entry_proc.pid))

    # ---- 4: the entry starts the controller ---------------------------------
    started = []
    for _ in range(starts):
        took, cid, gen = candidate_connected(entry, {})
        started.append(took)
        # Cancelling releases the idle controller the entry started.
        entry.call("POST", "/api/client/cancel", {"connection_id": gen, "candidate_id": cid})
        deadline = time.monotonic() + 30
        while os.path.exists(control) and time.monotonic() < deadline:
            time.sleep(0.01)
        if os.path.exists(control):
            fail("the started controller was not released")

    # ---- 3: attach to a running controller ----------------------------------
    ctl_proc = start(["serve"], "controller")
    controller = Service(record(control, ctl_proc.pid))
    status = entry.json("GET", "/api/client/local-status")
    if not status.get("controller_id"):
        fail("no controller id: %s" % status)
    attached = []
    for _ in range(attaches):
        took, cid, gen = candidate_connected(
            entry, {"local_controller_id": status["controller_id"]})
        attached.append(took)
        entry.call("POST", "/api/client/cancel", {"connection_id": gen, "candidate_id": cid})

    # ---- 1: a small request, forwarded and direct ---------------------------
    took, cid, gen = candidate_connected(entry, {"local_controller_id": status["controller_id"]})
    after = entry.json("POST", "/api/client/commit", {"connection_id": gen, "candidate_id": cid})
    if after.get("mode") != "local":
        fail("the commit gave %s" % after)

    def one(service, connection):
        service.conn.request("GET", "/api/status", None, service.headers(False, connection))
        t0 = time.perf_counter()
        r = service.conn.getresponse()
        r.read()
        took = time.perf_counter() - t0
        if r.status != 200:
            fail("GET /api/status: %d" % r.status)
        return took

    times = {"direct": [], "entry": []}
    for _ in range(50):  # warm both paths
        one(controller, None)
        one(entry, cid)
    for _ in range(rounds):
        for name, service, connection in (("direct", controller, None), ("entry", entry, cid)):
            times[name] += [one(service, connection) for _ in range(requests)]
    added = statistics.median(times["entry"]) - statistics.median(times["direct"])

    # ---- 2: a 64 MiB download, forwarded and direct -------------------------
    blob_size = 64 << 20
    blob_target = "/api/harness/blob?bytes=%d" % blob_size
    # The blob's bytes: offset i holds i % 251.
    period = bytes(range(251))
    expected = (period * (blob_size // 251 + 1))[:blob_size]
    into = bytearray(blob_size)
    view = memoryview(into)

    def download(service, connection):
        """Seconds for one download into `into`, read in pieces of 1 MiB."""
        t0 = time.perf_counter()
        service.conn.request("GET", blob_target, None, service.headers(False, connection))
        r = service.conn.getresponse()
        if r.status != 200:
            fail("GET %s: %d %s" % (blob_target, r.status, r.read()[:200]))
        if r.getheader("Content-Length") != str(blob_size):
            fail("GET %s: Content-Length %s" % (blob_target, r.getheader("Content-Length")))
        got = 0
        while got < blob_size:
            n = r.readinto(view[got:min(got + (1 << 20), blob_size)])
            if not n:
                break
            got += n
        took = time.perf_counter() - t0
        if got != blob_size or r.read(1) != b"":
            fail("GET %s: %d bytes of %d" % (blob_target, got, blob_size))
        if into != expected:
            fail("GET %s: the body differs from the blob" % blob_target)
        return took

    def cpu_seconds(pid):
        """User and system CPU time of a process so far."""
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    relay_proc = subprocess.Popen([sys.executable, "-c", RELAY, str(controller.rec["port"])],
                                  stdout=subprocess.PIPE)
    children.append(relay_proc)
    relay = Service.__new__(Service)  # the controller's session, through the relay
    relay.rec, relay.cookie = controller.rec, controller.cookie
    relay.conn = http.client.HTTPConnection(
        "127.0.0.1", int(relay_proc.stdout.readline()), timeout=60)
    paths = (("direct", controller, None), ("entry", entry, cid), ("relay", relay, None))
    rates = {"direct": [], "entry": [], "relay": []}
    entry_cpu = 0.0
    for _, service, connection in paths:  # warm both paths
        download(service, connection)
    for i in range(rounds):
        # Alternate the order of the paths in a round.
        for name, service, connection in (paths if i % 2 == 0 else paths[::-1]):
            cpu0 = cpu_seconds(entry_proc.pid)
            rates[name] += [blob_size / download(service, connection) / (1 << 20)
                            for _ in range(downloads)]
            if name == "entry":
                entry_cpu += cpu_seconds(entry_proc.pid) - cpu0
    ratio = statistics.median(rates["entry"]) / statistics.median(rates["direct"])
    relay_ratio = statistics.median(rates["relay"]) / statistics.median(rates["direct"])

    # ---- table ---------------------------------------------------------------
    print("desktop entry benchmark (release build, the full-mode harness as entry and controller)")
    print()
    print("GET /api/status, %d rounds of %d requests per path, kept-alive, interleaved"
          % (rounds, requests))
    print("  %-26s %10s %10s" % ("path", "median ms", "p90 ms"))
    for name, label in (("direct", "to the controller"), ("entry", "through the entry")):
        print("  %-26s %10s %10s" % (label, ms(statistics.median(times[name])),
                                     ms(pct(times[name], 90))))
    print("  added median %s ms (goal at most 0.5 ms): %s" % (ms(added), verdict(added <= 0.0005)))
    print()
    print("64 MiB download (GET /api/harness/blob), %d rounds of %d downloads per path,"
          % (rounds, downloads))
    print("kept-alive, interleaved")
    print("  %-26s %10s %10s %10s" % ("path", "median", "p10", "p90"))
    for name, label in (("direct", "to the controller"), ("entry", "through the entry"),
                        ("relay", "through a bare relay")):
        print("  %-26s %10s %10s %10s" % (label, mibs(statistics.median(rates[name])),
                                          mibs(pct(rates[name], 10)), mibs(pct(rates[name], 90))))
    print("  (MiB/s) entry/direct %.2fx (goal at least 0.8x): %s" % (ratio, verdict(ratio >= 0.8)))
    print("  bare relay/direct %.2fx, entry/bare relay %.2fx (reported)"
          % (relay_ratio, statistics.median(rates["entry"]) / statistics.median(rates["relay"])))
    print("  the entry's CPU time per forwarded download: %s ms (reported)"
          % ms(entry_cpu / (rounds * downloads)))
    print()
    print("local candidate to connected")
    print("  %-38s %6s %10s %10s" % ("case", "runs", "median ms", "p90 ms"))
    m_attach = statistics.median(attached)
    print("  %-38s %6d %10s %10s   goal < 100 ms: %s"
          % ("controller running (attach)", len(attached), ms(m_attach), ms(pct(attached, 90)),
             verdict(m_attach < 0.1)))
    print("  %-38s %6d %10s %10s   (reported)"
          % ("entry starts the controller", len(started), ms(statistics.median(started)),
             ms(pct(started, 90))))
finally:
    for p in reversed(children):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    # A controller the entry started is not our child: it ends with the entry
    # (idle) or here.
    try:
        with open(control) as f:
            pid = json.load(f).get("pid", 0)
        if pid > 0:
            os.kill(pid, signal.SIGKILL)
    except (OSError, ValueError):
        pass
    shutil.rmtree(work, ignore_errors=True)
PY
