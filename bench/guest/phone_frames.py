"""The phone desktop frame benchmark (see desktop.sh).

In the private guest of the phone view's tests (a Claude Desktop session on
Xtigervnc :78 with a stand-in Claude Desktop window), the browser account
asks for frames of the 1600x1000 window through phoneDesktop of
browser-phone-desktop.mjs: sudo, control.py, view.sock, the window's own
pixels, JPEG and Base64. The reference captures and encodes the same window
with ImageMagick's import -window ID -quality 92 jpeg:- in the same run.
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools", "guest-scripts"))

import guestns  # noqa: E402
import phone_desktop_test  # noqa: E402

RUNS = int(os.environ.get("PHONE_BENCH_RUNS", "25"))

SUITE = r'''
import json, os, statistics, subprocess, sys, time, uuid

ENV = dict(os.environ, DISPLAY=":78", XAUTHORITY="/run/desktop-session/Xauthority")
RUNS = %(runs)d

app = subprocess.Popen(["runuser", "-u", "tolv", "--", "env", "HOME=/home/tolv", "DISPLAY=:78",
                        "XAUTHORITY=/run/desktop-session/Xauthority", "NO_AT_BRIDGE=1",
                        "/usr/lib/claude-desktop/claude-desktop", "-I", "/run/input_window.py", "--class",
                        "claude-desktop", "--title", "Claude"], stdout=subprocess.PIPE, text=True)
while "window" not in json.loads(app.stdout.readline()):
    pass

lease = str(uuid.uuid4())
def control(request):
    r = subprocess.run(["runuser", "-u", "tolv-browser", "--", "sudo", "-n", "/usr/local/lib/phone-desktop/control.py"],
                       input=json.dumps(request).encode() + b"\n", capture_output=True, timeout=60)
    return json.loads(r.stdout)

# 800 x 500 CSS pixels at density 2: the display and the window are 1600 x 1000.
assert control({"id": lease, "op": "open", "width": 800, "height": 500}) == {"id": lease}
for _ in range(100):
    if os.path.exists("/run/phone-desktop/view.sock"):
        break
    time.sleep(0.05)
for _ in range(100):
    frame = control({"id": lease, "op": "frame"})
    if "image" in frame:
        break
    time.sleep(0.1)
assert (frame["pixel_width"], frame["pixel_height"]) == (1600, 1000), frame.get("pixel_width")

CLIENT = """
import { phoneDesktop } from '/usr/local/lib/browser-phone-desktop.mjs';
import { spawnSync } from 'node:child_process';
const [lease, runs] = [process.argv[2], Number(process.argv[3])];
const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;
const frames = [];
for (let i = 0; i < runs; i += 1) {
  const start = process.hrtime.bigint();
  const frame = await phoneDesktop('frame', { id: lease });
  if (!frame.image) throw new Error('no frame');
  frames.push(ms(start));
}
// The entry point's fixed cost: sudo and the interpreter, refusing a line
// that is not a request; and the interpreter alone.
const startup = [];
const interpreter = [];
for (let i = 0; i < runs; i += 1) {
  let start = process.hrtime.bigint();
  spawnSync('sudo', ['-n', '/usr/local/lib/phone-desktop/control.py'], { input: 'x\\n' });
  startup.push(ms(start));
  start = process.hrtime.bigint();
  spawnSync('/usr/bin/python3', ['-I', '-c', 'pass']);
  interpreter.push(ms(start));
}
console.log(JSON.stringify({ frames, startup, interpreter }));
"""
with open("/run/bench-client.mjs", "w") as f:
    f.write(CLIENT)
r = subprocess.run(["runuser", "-u", "tolv-browser", "--", "node", "/run/bench-client.mjs", lease, str(RUNS)],
                   capture_output=True, text=True, timeout=600, cwd="/")
assert r.returncode == 0, r.stderr
measured = json.loads(r.stdout)

window = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "claude-desktop"], env=ENV, capture_output=True,
                        text=True).stdout.split()[0]
reference = []
for _ in range(RUNS):
    start = time.monotonic()
    out = subprocess.run(["import", "-window", window, "-quality", "92", "jpeg:-"], env=ENV, capture_output=True)
    reference.append((time.monotonic() - start) * 1000)
    assert out.returncode == 0 and out.stdout[:2] == b"\xff\xd8", out.stderr

# The view's own share: the same request straight to view.sock as the work
# account, without sudo and the entry point.
DIRECT = """
import json, socket, sys, time
lease, runs = sys.argv[1], int(sys.argv[2])
out = []
for _ in range(runs):
    start = time.monotonic()
    s = socket.socket(socket.AF_UNIX)
    s.connect("/run/phone-desktop/view.sock")
    s.sendall(json.dumps({"id": lease, "op": "frame"}).encode() + b"\\n")
    data = b""
    while not data.endswith(b"\\n"):
        data += s.recv(1 << 20)
    s.close()
    out.append((time.monotonic() - start) * 1000)
    assert b'"image":"' in data, data[:200]
print(json.dumps(out))
"""
with open("/run/bench-direct.py", "w") as f:
    f.write(DIRECT)
r = subprocess.run(["runuser", "-u", "tolv", "--", "/usr/bin/python3", "-I", "/run/bench-direct.py", lease, str(RUNS)],
                   capture_output=True, text=True, timeout=600)
assert r.returncode == 0, r.stderr
direct = json.loads(r.stdout)

control({"id": lease, "op": "close"})
app.terminate()
print("RESULT " + json.dumps({"frame": statistics.median(measured["frames"]),
                              "reference": statistics.median(reference),
                              "startup": statistics.median(measured["startup"]),
                              "interpreter": statistics.median(measured["interpreter"]),
                              "view": statistics.median(direct)}))
'''


def main(tool):
    phone_desktop_test.TOOL = tool
    script = phone_desktop_test.SCRIPT % {
        "programs": guestns.install_programs(tool, phone_desktop_test.PROGRAMS),
        "systemctl": phone_desktop_test.SYSTEMCTL, "systemctl_verbs": phone_desktop_test.SYSTEMCTL_VERBS,
        "systemd_run": phone_desktop_test.SYSTEMD_RUN,
        "suite": SUITE % {"runs": RUNS},
        "window": os.path.join(phone_desktop_test.HERE, "fixtures", "input_window.py"),
        "tests": "", "limit": 900,
    }
    r = guestns.run(script, timeout=1000, overlays=("/usr/bin", "/usr/lib"))
    lines = [l for l in r.stdout.splitlines() if l.startswith("RESULT ")]
    if r.returncode != 0 or not lines:
        sys.stderr.write(r.stdout[-4000:] + r.stderr[-6000:])
        return 1
    result = json.loads(lines[-1][len("RESULT "):])
    ratio = result["frame"] / result["reference"]
    sudo_share = max(0.0, result["startup"] - result["interpreter"]) / result["frame"]
    print("phone desktop frame 1600x1000 (median of %d): %.1f ms through phoneDesktop, %.1f ms import -window; "
          "ratio %.2f (goal <= 1.5)" % (RUNS, result["frame"], result["reference"], ratio))
    print("  of a frame: sudo %.0f%% (%.1f ms), interpreter start %.0f%% (%.1f ms)"
          % (100 * sudo_share, max(0.0, result["startup"] - result["interpreter"]),
             100 * result["interpreter"] / result["frame"], result["interpreter"]))
    print("  the view alone (view.sock, as the work account): %.1f ms" % result["view"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
