"""First paint and time to interactive of the workbench page, full mode
beside client-only, in one run (see page.sh).

Both services run from scratch folders: `tolv-client serve` (client-only)
and `tolv-fullmode-harness serve` with its real workbench account (created
through the account route, so the page opens the workbench). Headless
Chromium is driven over the DevTools protocol on a pipe; in alternating
rounds it opens each service's launch URL in a fresh page and reads, from
the page itself: first paint and first contentful paint (paint timing),
and "interactive", the first animation frame that finds the page drawn and
ready (client-only: the host list; full mode: the workbench with its
sections). Medians are printed side by side, with the bytes of script and
style the full-mode page loads (as the browser decoded them).
"""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM = "/usr/bin/chromium"

READY = {
    "client-only": "!!document.querySelector('.host-list[data-loaded]')",
    "full mode": "document.getElementById('root') && document.getElementById('root').dataset.workbench === 'ready'",
}


class Service:
    def __init__(self, name, program, work):
        self.name = name
        self.dir = os.path.join(work, name.replace(" ", "-"))
        self.cfg = os.path.join(self.dir, "cfg")
        home = os.path.join(self.dir, "home")
        os.makedirs(self.cfg, mode=0o700)
        os.makedirs(home, mode=0o700)
        if name == "full mode":
            with open(os.path.join(self.cfg, "harness.json"), "w") as f:
                json.dump({"account": "real"}, f)
        env = {"HOME": home, "TOLV_CONFIG": os.path.join(self.cfg, "config.json"), "LANG": "C",
               "PATH": "/usr/bin:/bin"}
        self.proc = subprocess.Popen([program, "serve"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 60
        control = os.path.join(self.cfg, "control.json")
        while True:
            try:
                with open(control) as f:
                    self.control = json.load(f)
                if self.control.get("port"):
                    self.base = f"http://127.0.0.1:{self.control['port']}"
                    self.origin = self.control.get("origin") or self.base
                    self.request("GET", "/healthz")
                    break
            except (OSError, ValueError):
                pass
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit(f"{name}: the service did not start")
            time.sleep(0.05)

    # Requests reach the service on its loopback address under its own
    # name (the guard checks Host and Origin).
    def request(self, method, path, body=None, cookie=""):
        host = self.origin.split("://", 1)[-1]
        headers = {"Host": host, "Origin": self.origin, "Cookie": cookie}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.headers, json.loads(r.read() or b"null")

    def post(self, path, body, cookie=""):
        return self.request("POST", path, body, cookie)

    def launch_url(self):
        _, body = self.post("/api/launch", {"token": self.control["token"]})
        return body["url"]

    def create_account(self):
        url = self.launch_url()
        headers, _ = self.post("/api/session", {"token": url.split("#", 1)[1]})
        cookie = headers.get("Set-Cookie", "").split(";", 1)[0]
        self.post("/api/account/create", {"username": "bench", "password": "bench page 8",
                                          "confirm_password": "bench page 8"}, cookie)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class Browser:
    """Chromium with the DevTools protocol on fds 3 (to it) and 4 (from it)."""

    def __init__(self, work):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()
        profile = os.path.join(work, "chromium")

        def fds():
            os.dup2(to_r, 3)
            os.dup2(from_w, 4)

        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check",
             "--disable-gpu", "--no-sandbox", "--user-data-dir=" + profile, "about:blank"],
            pass_fds=(3, 4), preexec_fn=fds, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={"HOME": work, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}, start_new_session=True)
        os.close(to_r)
        os.close(from_w)
        self.next = 0
        self.buffer = b""

    def call(self, method, params=None, session=None):
        self.next += 1
        msg = {"id": self.next, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_w, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_r, 1 << 16)
                if not chunk:
                    raise SystemExit("chromium went away")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next:
                if "error" in reply:
                    raise SystemExit(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def evaluate(self, session, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True},
                      session)
        return r.get("result", {}).get("value")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


MEASURE = """(() => {
  const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
  const bytes = { script: 0, style: 0 };
  for (const e of performance.getEntriesByType('resource')) {
    if (/\\.js(\\?|$)/.test(e.name)) bytes.script += e.decodedBodySize;
    else if (/\\.css(\\?|$)/.test(e.name)) bytes.style += e.decodedBodySize;
  }
  return { fp: paint['first-paint'] || 0, fcp: paint['first-contentful-paint'] || 0,
           ready: window.__ready || 0, bytes };
})()"""


def open_once(browser, service):
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    browser.call("Page.enable", {}, session)
    browser.call("Runtime.enable", {}, session)
    watch = ("(() => { const watch = () => { if (" + READY[service.name] + ") window.__ready = performance.now();"
             " else requestAnimationFrame(watch); }; requestAnimationFrame(watch); })();")
    browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": watch}, session)
    browser.call("Page.navigate", {"url": service.launch_url()}, session)
    deadline = time.monotonic() + 60
    while not browser.evaluate(session, "typeof window.__ready === 'number'"):
        if time.monotonic() > deadline:
            raise SystemExit(f"{service.name}: the page never became ready")
        time.sleep(0.01)
    # Paint entries are recorded once the frame is presented.
    browser.evaluate(session, "new Promise((done) => requestAnimationFrame(() => setTimeout(done)))")
    m = browser.evaluate(session, MEASURE)
    browser.call("Target.closeTarget", {"targetId": target})
    return m


def main():
    client, harness = sys.argv[1], sys.argv[2]
    runs = int(os.environ.get("BENCH_RUNS", "10"))
    work = tempfile.mkdtemp(prefix="web-page-bench-")
    services = []
    browser = None
    try:
        services = [Service("client-only", client, work), Service("full mode", harness, work)]
        services[1].create_account()
        browser = Browser(work)
        results = {s.name: [] for s in services}
        for _ in range(runs):
            for s in services:
                results[s.name].append(open_once(browser, s))
        print(f"workbench page, {runs} rounds (medians, ms since navigation start)")
        print(f"{'':14}{'first paint':>14}{'first content':>15}{'interactive':>14}")
        for s in services:
            r = results[s.name]
            cells = []
            for key, width in (("fp", 14), ("fcp", 15), ("ready", 14)):
                seen = [x[key] for x in r if x[key] > 0]
                # A paint the browser did not record in a round is left out.
                cells.append(f"{statistics.median(seen):{width}.1f}" if seen else f"{'-':>{width}}")
            print(f"{s.name:14}" + "".join(cells))
        full = results["full mode"][-1]["bytes"]
        print(f"full-mode page: script {full['script']} bytes, style {full['style']} bytes (decoded)")
    finally:
        if browser:
            browser.stop()
        for s in services:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
