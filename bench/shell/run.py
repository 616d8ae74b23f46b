#!/usr/bin/env python3
"""The desktop shell's window against a bare GTK 3 + WebKitGTK 4.1 window.

Under its own Xvfb, with the fake control plane and the real tolv-client,
RUNS (default 10) alternating runs of each side:

  shell  exec of quillbox (test build, automation socket) with a stored
         session, to the first paint of the framed workbench (the paint mark
         of the workbench's origin);
  bare   exec of `tolv-client serve --json --managed-config` with the
         files the shell wrote, then exec of bare-window loading the URL of
         its ready line, to that page's first paint.

Figures: the median time to first paint, and the summed proportional set
size (smaps_rollup) of the window program with its WebKit processes two
seconds after that paint (tolv-client is left out on both sides). Goal for
both: at most 1.1 times the bare window.

With a software GL (as here: LIBGL_ALWAYS_SOFTWARE=1, no GPU) the shell's
views paint without accelerated compositing, while the bare window keeps
WebKit's default. A third side, reported only, is the bare window painting
the same way as the shell (WEBKIT_DISABLE_COMPOSITING_MODE=1), so that the
shell's own cost shows apart from that choice.

  run.py QUILLBOX BARE_WINDOW TOLV_CLIENT FAKE_CONTROL_PLANE QUILLBOX_INVOKE
"""
import json
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

RUNS = int(os.environ.get("BENCH_RUNS", "10"))
GOAL = 1.1
RECOVERY_KEY = "QBX-BE4C-H000-0001"


def fail(msg):
    print("shell bench: " + msg, file=sys.stderr)
    sys.exit(1)


def start_xvfb(work):
    r, w = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "3000x2000x24", "-nolisten", "tcp"],
        pass_fds=[w], stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "xvfb.log"), "w"))
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            fail("Xvfb did not start")
        num += c
    os.close(r)
    return xvfb, ":" + num.decode().strip()


def start_control_plane(program, work):
    d = os.path.join(work, "cp")
    cp = subprocess.Popen([program, "--dir", d], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=open(os.path.join(work, "cp.log"), "w"))
    line = json.loads(cp.stdout.readline())
    ctx = ssl.create_default_context(cafile=line["ca_file"])
    ws = {"workspace": {"id": "ws-bench", "slug": "bench-1", "status": "active", "region": "jp",
                        "region_label": "东京", "sku_name": "pro", "spec_label": "4C8G",
                        "expires_at": "2030-01-01T00:00:00Z", "remaining_days": 30,
                        "traffic": {"used_gib": 1, "total_quota_gib": 100}},
          "edge_endpoints": {"web_url": "https://w.example/", "ssh_host": "127.0.0.1",
                             "ssh_port": 9, "tolv_port": 7000, "ssh_user": "tolvuser"}}
    scenario = {"workspaces": [{"recovery_key": RECOVERY_KEY, "record": ws}]}
    req = urllib.request.Request(line["url"] + "/_fake/scenario", method="PUT",
                                 data=json.dumps(scenario).encode(),
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, context=ctx).read()
    return cp, line


def shell_env(work, display, cp_line):
    env = dict(os.environ)
    env.update({
        "HOME": os.path.join(work, "home"),
        "XDG_DATA_HOME": os.path.join(work, "home", ".local", "share"),
        "XDG_RUNTIME_DIR": os.path.join(work, "run"),
        "DISPLAY": display,
        "SSL_CERT_FILE": cp_line["ca_file"],
        "QUILLBOX_CONTROL_PLANE_URL": cp_line["url"],
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "NO_AT_BRIDGE": "1",
        "GDK_BACKEND": "x11",
        "LANG": "C.UTF-8",
    })
    return env


def store_session(invoke, env):
    p = subprocess.run([invoke], input=json.dumps(
        {"command": "cloud_workspace_login_recovery", "args": {"recoveryKey": RECOVERY_KEY}}) + "\n",
        env=env, capture_output=True, text=True, timeout=120)
    answers = [json.loads(l) for l in p.stdout.splitlines() if l.startswith("{")]
    if not any(a.get("ok") for a in answers):
        fail("recovery sign-in failed: " + p.stdout + p.stderr)


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rfind(")") + 2:].split()
        children.setdefault(int(rest[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pid):
    """Summed PSS of pid and its descendants, tolv-client's excluded."""
    total = 0
    for p in descendants(pid):
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().strip() == "tolv-client":
                    continue
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Automation:
    def __init__(self, path, deadline):
        while True:
            try:
                self.s = socket.socket(socket.AF_UNIX)
                self.s.connect(path)
                break
            except OSError:
                self.s.close()
                if time.monotonic() > deadline:
                    fail("no automation socket")
                time.sleep(0.01)
        self.f = self.s.makefile("rw")

    def __call__(self, req):
        self.f.write(json.dumps(req) + "\n")
        self.f.flush()
        return json.loads(self.f.readline())


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_shell(quillbox, env, work):
    sock = os.path.join(work, "run", "auto", "quillbox.sock")
    os.makedirs(os.path.dirname(sock), mode=0o700, exist_ok=True)
    e = dict(env, QUILLBOX_AUTOMATION=sock)
    log = open(os.path.join(work, "quillbox.log"), "a")
    t0 = time.time_ns()
    q = subprocess.Popen([quillbox], env=e, stdout=subprocess.DEVNULL, stderr=log)
    try:
        deadline = time.monotonic() + 120
        auto = Automation(sock, deadline)
        origin = ""
        while not origin:
            if time.monotonic() > deadline:
                fail("the workbench frame never appeared (see %s/quillbox.log)" % work)
            r = auto({"op": "eval", "view": "main",
                      "js": "const f = document.querySelector('iframe');"
                            "return f && f.src.startsWith('http://127.0.0.1:') ? new URL(f.src).origin : ''"})
            origin = r.get("result") or ""
            if not origin:
                time.sleep(0.02)
        r = auto({"op": "paintMark", "origin": origin, "timeoutMs": 60000})
        if not r.get("ok"):
            fail("no paint of %s: %s" % (origin, r))
        t1 = int(r["result"])
        time.sleep(2)
        mem = pss_kib(q.pid)
        auto({"op": "close"})
        try:
            q.wait(20)
        except subprocess.TimeoutExpired:
            pass
        return (t1 - t0) / 1e6, mem
    finally:
        stop(q)


def run_bare(client, bare, env, data_root, work):
    cw = os.path.join(data_root, "cloud-workspace")
    e = dict(env, TOLV_CONFIG=os.path.join(cw, "tolv-client-config.json"))
    t0 = time.time_ns()
    c = subprocess.Popen([client, "serve", "--json", "--managed-config",
                          os.path.join(cw, "managed-tunnel.json")],
                         env=e, stdout=subprocess.PIPE, stderr=open(os.path.join(work, "client.log"), "a"),
                         text=True)
    b = None
    try:
        url = ""
        for line in c.stdout:
            try:
                ready = json.loads(line)
            except ValueError:
                continue
            if isinstance(ready, dict) and ready.get("url"):
                url = ready["url"]
                break
        if not url:
            fail("tolv-client printed no ready line")
        origin = "/".join(url.split("/")[:3])
        b = subprocess.Popen([bare, url, origin], env=e, stdout=subprocess.PIPE,
                             stderr=open(os.path.join(work, "bare.log"), "a"), text=True)
        line = b.stdout.readline()
        if not line.startswith("paint "):
            fail("bare-window reported no paint")
        t1 = int(line.split()[1])
        time.sleep(2)
        mem = pss_kib(b.pid)
        return (t1 - t0) / 1e6, mem
    finally:
        if b:
            stop(b)
        stop(c)


def find_data_root(home):
    for root, dirs, _ in os.walk(home):
        if "cloud-workspace" in dirs and os.path.exists(
                os.path.join(root, "cloud-workspace", "managed-tunnel.json")):
            return root
    return ""


def main():
    if len(sys.argv) != 6:
        fail("usage: run.py QUILLBOX BARE_WINDOW TOLV_CLIENT FAKE_CONTROL_PLANE QUILLBOX_INVOKE")
    quillbox, bare, client, fake_cp, invoke = (os.path.abspath(a) for a in sys.argv[1:])
    for tool in ("Xvfb",):
        if not shutil.which(tool):
            fail(tool + " is missing (scripts/install-deps installs it)")
    work = tempfile.mkdtemp(prefix="quillbox-shell-bench-")
    os.makedirs(os.path.join(work, "home"), mode=0o700)
    os.makedirs(os.path.join(work, "run"), mode=0o700)
    xvfb = cp = None
    try:
        xvfb, display = start_xvfb(work)
        cp, cp_line = start_control_plane(fake_cp, work)
        env = shell_env(work, display, cp_line)
        store_session(invoke, env)
        # One run of each outside the figures: the shell writes the client's
        # files on its first connect, and both warm the page cache.
        run_shell(quillbox, env, work)
        data_root = find_data_root(env["HOME"])
        if not data_root:
            fail("the shell wrote no managed-tunnel.json")
        run_bare(client, bare, env, data_root, work)
        plain = dict(env, WEBKIT_DISABLE_COMPOSITING_MODE="1")
        shell_t, shell_m, bare_t, bare_m, plain_t, plain_m = [], [], [], [], [], []
        for _ in range(RUNS):
            t, m = run_shell(quillbox, env, work)
            shell_t.append(t)
            shell_m.append(m)
            t, m = run_bare(client, bare, env, data_root, work)
            bare_t.append(t)
            bare_m.append(m)
            t, m = run_bare(client, bare, plain, data_root, work)
            plain_t.append(t)
            plain_m.append(m)
        st, bt = statistics.median(shell_t), statistics.median(bare_t)
        sm, bm = statistics.median(shell_m), statistics.median(bare_m)
        verdict = lambda r: "met" if r <= GOAL else "MISSED"
        print("shell bench: %d alternating runs each, medians" % RUNS)
        print("  first paint of the workbench  quillbox %.0f ms  bare %.0f ms  ratio %.2f (goal <= %.1f: %s)"
              % (st, bt, st / bt, GOAL, verdict(st / bt)))
        print("  PSS with WebKit processes     quillbox %.1f MiB  bare %.1f MiB  ratio %.2f (goal <= %.1f: %s)"
              % (sm / 1024, bm / 1024, sm / bm, GOAL, verdict(sm / bm)))
        pt, pm = statistics.median(plain_t), statistics.median(plain_m)
        print("  bare window painting as the shell does (no compositing), reported:")
        print("    first paint %.0f ms, ratio %.2f; PSS %.1f MiB, ratio %.2f"
              % (pt, st / pt, pm / 1024, sm / pm))
        print("  all times (ms)  quillbox %s" % " ".join("%.0f" % t for t in shell_t))
        print("                  bare     %s" % " ".join("%.0f" % t for t in bare_t))
        print("                  plain    %s" % " ".join("%.0f" % t for t in plain_t))
    finally:
        if cp:
            cp.stdin.close()
            try:
                cp.wait(30)
            except subprocess.TimeoutExpired:
                cp.kill()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        if os.environ.get("BENCH_KEEP"):
            print("shell bench: kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
