#!/usr/bin/env bash
# The environment's start against a bare QEMU boot of the same guest image,
# side by side in one run:
#   - cold: `tolv setup` (the instance made from the image, its first boot,
#     the setup script, the power-off) and then `tolv vm-start`, to ready;
#   - warm: `tolv vm-start` of the prepared, stopped instance, to ready;
#   - floor: `qemu-system-x86_64` run directly on the same image, with the
#     same accelerator, machine, processor, processor count and memory as the
#     keeper's QEMU (read from its command line), the image's own kernel,
#     initramfs and command line (direct kernel boot), a copy of the
#     instance's seed volume on a virtio-scsi CD-ROM as the keeper attaches
#     it (the guest's host key comes from it: without it sshd has no key and
#     never answers) and QEMU's own user-mode network
#     with a hostfwd to the guest's port 22, to the guest's SSH banner.
# Ready is: `vm-start` exited with 0, the running record names a live
# process, and `ssh -F <instance>/ssh.config vuvu-<name> true` answers.
# The floor's banner is read by a poller that connects every 10 ms and
# waits for the "SSH-" greeting (a connection to QEMU's hostfwd is
# accepted before the guest listens, so only the greeting counts).
#
# Rounds (BENCH_ROUNDS, 3) interleave the warm start and the floor, which
# goes first in every other round, so load from other work on the machine
# falls on both alike; the goal (warm ≤ 1.3 × floor) is judged on the median
# of the per-round ratios. Every warm start comes with its phases; the cold
# figures, and the first warm start, also with where the rest of the time goes: every output line of `setup` and `vm-start`, and
# every line of the keeper's log (keeper.log in the instance folder,
# followed while it grows), stamped with the time it appeared.
#
#   bench/environment/vm_start.sh TOLV [IMAGE.qcow2]
#
# TOLV is the `tolv` program (a release build, or any build). IMAGE is a
# qcow2 made by scripts/build-guest-image, with its .vmlinuz, .initrd,
# .cmdline and .qcow2.sha256 beside it; without it the script runs
# scripts/build-guest-image on the tests' cache folder
# (${TOLV_CI_CACHE:-$HOME/.cache/tolv-ci}/guest-image), which builds the image
# once and reuses it after. Everything runs on cores BENCH_CPUS (7-10 by
# default; "" runs unpinned), the environment commands, the keeper and both
# QEMUs alike. TOLV_VM_ACCEL (kvm or tcg) is passed to the commands; the
# floor follows whatever accelerator the keeper's QEMU was given.
#
# The configuration is the one the service writes on its first run, with a
# small guest (BENCH_GUEST_MEMORY_GIB 2, BENCH_GUEST_CPUS 2) and microsocks
# on a free loopback port in place of the managed proxy core's listener:
# the setup and start scripts' package installs go out through it, through
# the environment's install proxy, to the Debian and npm registries.
#
# The run's folder is made in BENCH_TMPDIR (/tmp by default).
#
# BENCH_REUSE=DIR runs on a folder of an earlier run instead (one kept with
# BENCH_KEEP=1, or one laid out the same way: cfg, cfg-downloads and home
# in it, the instance prepared): no setup then, so no cold figures; the
# first start of the run is reported as the cold one is, and the image is
# the one the folder's plan names. The folder is kept.
#
# It changes nothing outside its temporary folder: the configuration, the
# instance (its disk is an overlay over the image, which stays as it was),
# hard links to the image's files and HOME are in it, and it is removed on
# the way out, after the keeper is stopped and the floor's QEMU ended.
# Every wait is bounded.
set -euo pipefail

usage="usage: vm_start.sh TOLV [IMAGE.qcow2]"
tolv=$(realpath "${1:?$usage}")
image=${2:-}
rounds=${BENCH_ROUNDS:-3}
cpus=${BENCH_CPUS-7-10}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ ! -x "$tolv" ]; then
  echo "vm_start bench: $tolv is not a program" >&2
  exit 1
fi
for tool in qemu-system-x86_64 ssh python3 microsocks; do
  if ! command -v "$tool" >/dev/null; then
    echo "vm_start bench: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done
reuse=""
if [ -n "${BENCH_REUSE:-}" ]; then
  reuse=$(realpath "$BENCH_REUSE")
  image=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"])' \
    "$reuse/cfg/state/guest-media/host-system-source.json")
fi
if [ -z "$image" ]; then
  cache=${TOLV_CI_CACHE:-$HOME/.cache/tolv-ci}/guest-image
  if [ ! -x "$repo/scripts/build-guest-image" ]; then
    echo "vm_start bench: no IMAGE given and no scripts/build-guest-image to make one" >&2
    exit 1
  fi
  echo "vm_start bench: the guest image from $cache (built there once, reused after)" >&2
  image=$("$repo/scripts/build-guest-image" "$cache" | tail -n 1)
fi
image=$(realpath "$image")
stem=${image%.qcow2}
for f in "$image" "$stem.vmlinuz" "$stem.initrd" "$stem.cmdline" "$image.sha256"; do
  if [ ! -f "$f" ]; then
    echo "vm_start bench: $f is missing (scripts/build-guest-image makes it)" >&2
    exit 1
  fi
done

pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  echo "vm_start bench: everything on cores $cpus ($("${pin[@]}" nproc) of them)"
else
  echo "vm_start bench: unpinned"
fi

# A short folder: the instance's sockets must fit a Unix socket path.
if [ -n "$reuse" ]; then
  work=$reuse
else
  work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/tvs.XXXXXX")
fi
cleanup() {
  # The keeper of the instance, if one is still up, takes its guest down.
  if [ -d "$work/cfg/state/vuvu" ]; then
    (cd "$work/cfg-downloads" 2>/dev/null &&
      timeout 240 env HOME="$work/home" TOLV_CONFIG="$work/cfg/config.json" TOLV_JOB_ID= \
        "$tolv" stop --keep-proxy >/dev/null 2>&1) || true
  fi
  if [ -z "$reuse" ] && [ "${BENCH_KEEP:-}" != 1 ]; then
    rm -rf "$work"
  elif [ -z "$reuse" ]; then
    echo "vm_start bench: the run's folder is kept: $work" >&2
  fi
}
trap cleanup EXIT
if [ -z "$reuse" ]; then
  mkdir -m 0700 "$work/cfg" "$work/cfg-downloads" "$work/home" "$work/image"
  # The image's files held by hard links, so that a rebuild of the cache
  # folder during the run cannot take them away (the instance's disk is an
  # overlay over the image); where linking is not possible they are used in
  # place.
  held=1
  for f in "$image" "$stem.vmlinuz" "$stem.initrd" "$stem.cmdline" "$image.sha256"; do
    ln "$f" "$work/image/" 2>/dev/null || held=0
  done
  if [ "$held" = 1 ]; then
    image=$work/image/$(basename "$image")
  else
    rm -f "$work/image/"*
  fi
fi

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# Unbuffered: each round's line shows as it comes.
python3 -u - "$tolv" "$image" "$work" "$rounds" "$reuse" "$repo" "${pin[@]}" <<'TOLV_BENCH'
import json, os, re, signal, socket, statistics, subprocess, sys, threading, time

tolv, image, work, rounds, reuse = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
repo = sys.argv[6]
pin = sys.argv[7:]
cfg = os.path.join(work, "cfg")
envdir = os.path.join(work, "cfg-downloads")
stem = image[: -len(".qcow2")]
SETUP_LIMIT = float(os.environ.get("BENCH_SETUP_LIMIT", 3600))
START_LIMIT = float(os.environ.get("BENCH_START_LIMIT", 900))
FLOOR_LIMIT = float(os.environ.get("BENCH_FLOOR_LIMIT", 900))
READY_LIMIT = 120.0

env = {k: v for k, v in os.environ.items() if not k.startswith("TOLV_") and k != "VUVU_HOME"}
env.update(HOME=os.path.join(work, "home"), TOLV_CONFIG=os.path.join(cfg, "config.json"),
           TOLV_JOB_ID="")
if os.environ.get("TOLV_VM_ACCEL"):
    env["TOLV_VM_ACCEL"] = os.environ["TOLV_VM_ACCEL"]


def now():
    return time.perf_counter()


def fail(what):
    sys.stderr.write("vm_start bench: %s\n" % what)
    sys.exit(1)


def secs(s):
    return "%.2f s" % s


# ---- The configuration folder as the service leaves it before a start ------------
# The configuration file the service writes on its first run, with the
# managed proxy's listener played by microsocks on a free port (the guest
# scripts' package installs go out through it), and the resource choice: a
# small guest by default (BENCH_GUEST_MEMORY_GIB, 2, and BENCH_GUEST_CPUS,
# 2), since the machine is shared.
def private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, text.encode())
    os.close(fd)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


if reuse:
    # The folder's own configuration: microsocks on the port it names.
    socks_port = int(json.load(open(os.path.join(cfg, "config.json")))["proxy_url"].rsplit(":", 1)[1])
else:
    socks_port = free_port()
socks = subprocess.Popen(pin + ["microsocks", "-i", "127.0.0.1", "-p", str(socks_port)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
if not reuse:
    private(os.path.join(cfg, "config.json"), json.dumps({
        "proxy_url": "socks5://127.0.0.1:%d" % socks_port, "dns_url": "https://1.1.1.1/dns-query",
        "timezone": "Etc/UTC", "locale": "en_US.UTF-8", "browser_language": "en-US",
        "exit_policy": {"mode": "", "scope": ""}}, indent=2) + "\n")
    private(os.path.join(cfg, "resource-limits.json"), json.dumps({
        "automatic": False, "memory_gib": int(os.environ.get("BENCH_GUEST_MEMORY_GIB", 2)),
        "cpus": int(os.environ.get("BENCH_GUEST_CPUS", 2))}))

# ---- The image bound as the environment's system ------------------------------
# What the first install writes once the image is verified: the Linux
# template naming the image and the plan record it was made from.
digest = open(image + ".sha256").read().strip()
if not digest.startswith("sha256:") or len(digest) != 71:
    fail("%s.sha256 does not hold sha256:<64 hex>" % image)
st = os.stat(image)
media = os.path.join(cfg, "state", "guest-media")
plan = {"host": {"system": "debian-12", "version": "12", "arch": "amd64"}, "version": "12",
        "format": "qcow2", "digest": digest, "bytes": st.st_size, "path": image,
        "modified": st.st_mtime_ns}
template = {"images": [{"arch": "x86_64", "digest": digest, "location": image}],
            "minimumVuvuVersion": "2.0.0"}


def compact(v):
    text = json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


if not reuse:
    os.makedirs(media, mode=0o700)
    os.chmod(os.path.join(cfg, "state"), 0o700)
    for name, text in (("host-system.yaml", compact(template)),
                       ("host-system-source.json", compact(plan) + "\n")):
        private(os.path.join(media, name), text)


# ---- Running the environment commands ------------------------------------------

class Lines:
    """The stamped lines of a command's output and of a followed file."""

    def __init__(self, t0):
        self.t0 = t0
        self.lines = []
        self.lock = threading.Lock()

    def add(self, source, text):
        with self.lock:
            self.lines.append((now() - self.t0, source, text.rstrip("\r\n")))


def follow(path, lines, done):
    """Stamps the lines of path as they appear (it may not exist yet, and is
    truncated when a keeper starts)."""
    pos, buf = 0, b""
    while not done.is_set():
        try:
            with open(path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size < pos:
                    pos, buf = 0, b""
                f.seek(pos)
                chunk = f.read()
                pos += len(chunk)
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    lines.add("keeper.log", line.decode(errors="replace"))
        except FileNotFoundError:
            pass
        done.wait(0.02)


def command(words, limit, lines, follow_log=None):
    """Runs `tolv WORDS` in the environment folder, stamping its output
    lines; its exit status, or a failure past the limit."""
    done = threading.Event()
    follower = None
    if follow_log:
        follower = threading.Thread(target=follow, args=(follow_log, lines, done), daemon=True)
        follower.start()
    p = subprocess.Popen(pin + [tolv] + words, cwd=envdir, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    timer = threading.Timer(limit, lambda: os.killpg(p.pid, signal.SIGKILL))
    timer.start()
    for raw in p.stdout:
        lines.add(words[0], raw.decode(errors="replace"))
    code = p.wait()
    timer.cancel()
    done.set()
    if follower:
        follower.join()
    return code


def instance_dir():
    vuvu = os.path.join(cfg, "state", "vuvu")
    names = [n for n in os.listdir(vuvu)
             if n != "base-building" and os.path.isdir(os.path.join(vuvu, n))] if os.path.isdir(vuvu) else []
    if len(names) != 1:
        fail("expected one instance in %s, found %r" % (vuvu, names))
    return os.path.join(vuvu, names[0])


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def record_live(inst):
    try:
        record = json.load(open(os.path.join(inst, "tolv-running.json")))
    except (OSError, ValueError):
        return False
    return isinstance(record.get("pid"), int) and record["pid"] > 0 and pid_alive(record["pid"])


def wait_ready(inst, t0, lines=None):
    """From vm-start's exit: the running record live and ssh answering.
    The time since t0."""
    alias = "vuvu-" + os.path.basename(inst)
    deadline = now() + READY_LIMIT
    while now() < deadline:
        if record_live(inst):
            r = subprocess.run(["ssh", "-F", os.path.join(inst, "ssh.config"), "-o",
                                "ConnectTimeout=10", alias, "true"],
                               stdin=subprocess.DEVNULL, capture_output=True, env=env)
            if r.returncode == 0:
                if lines is not None:
                    lines.add("bench", "ready: ssh answered")
                return now() - t0
        time.sleep(0.02)
    fail("the started environment did not answer ssh within %d s" % READY_LIMIT)


def start(lines, inst_hint=None):
    """`vm-start` to ready; the seconds, with the keeper's log followed."""
    t0 = lines.t0
    log = os.path.join(inst_hint, "keeper.log") if inst_hint else None
    if log:
        # The last keeper's log would read as this start's first lines.
        try:
            os.unlink(log)
        except FileNotFoundError:
            pass
    code = command(["vm-start"], START_LIMIT, lines, follow_log=log)
    if code != 0:
        show(lines, "vm-start")
        fail("vm-start exited with %d" % code)
    return wait_ready(instance_dir(), t0, lines)


def stop():
    lines = Lines(now())
    code = command(["stop", "--keep-proxy"], 300, lines)
    if code != 0:
        show(lines, "stop")
        fail("stop exited with %d" % code)
    if record_live(instance_dir()):
        fail("the running record is still live after stop")
    return now() - lines.t0


def show(lines, title):
    print("  %s, every line as it appeared:" % title)
    for t, source, text in lines.lines:
        print("    %8.2f s  %-10s %s" % (t, source, text[:160]))


# The marks of a start, in the order they come: each one's first line, and
# the time since the mark before it.
START_MARKS = (
    ("accelerator chosen", "虚拟化加速："),
    ("QEMU started", "starting QEMU"),
    ("waiting for the guest", "正在等待 Linux 环境启动"),
    ("guest answers SSH", "Linux 环境已就绪"),
    ("start script running", "Working directory"),
    ("quick way taken", "The components are in place"),
    ("browser services ready", "Services ready."),
    ("vm-start reports ready", "Linux 环境已启动"),
    ("ssh answers (ready)", "ready: ssh answered"),
)


def phases(lines, title):
    print("  %s, its phases:" % title)
    last = 0.0
    for name, mark in START_MARKS:
        hits = [t for t, _source, text in lines.lines if mark in text]
        if mark == "Working directory":
            hits += [t for t, _source, text in lines.lines if "is not in the guest; working in" in text]
        if not hits:
            continue
        t = min(hits)
        print("    %8.2f s  (+%6.2f s)  %s" % (t, t - last, name))
        last = t


def where(lines, title, top=8):
    """The longest gaps: the time each line waited after the one before it."""
    gaps, last = [], 0.0
    for t, source, text in sorted(lines.lines):
        gaps.append((t - last, t, source, text))
        last = t
    print("  %s, the %d longest waits before a line:" % (title, top))
    for gap, t, source, text in sorted(gaps, reverse=True)[:top]:
        print("    %7.2f s before %8.2f s  %-10s %s" % (gap, t, source, text[:140]))


# ---- The floor: QEMU alone -------------------------------------------------------

def keeper_qemu(inst):
    """The options of the keeper's QEMU that size and accelerate the guest."""
    try:
        pid = int(open(os.path.join(inst, "qemu.pid")).read().split()[0])
        argv = open("/proc/%d/cmdline" % pid, "rb").read().split(b"\0")
    except (OSError, ValueError, IndexError):
        fail("cannot read the keeper's QEMU command line (qemu.pid in %s)" % inst)
    argv = [a.decode(errors="replace") for a in argv if a]
    kept = []
    for opt in ("-accel", "-machine", "-cpu", "-smp", "-m", "-enable-kvm"):
        for i, a in enumerate(argv):
            if a == opt:
                kept += [a] if opt == "-enable-kvm" else [a, argv[i + 1]]
    return kept


def banner(port, deadline, q):
    """True once the guest's SSH greeting arrives through the forward;
    False past the deadline or once QEMU has ended."""
    while now() < deadline and q.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
                c.settimeout(1)
                data = c.recv(64)
                if data.startswith(b"SSH-"):
                    return True
        except OSError:
            pass
        time.sleep(0.01)
    return False


def bare_qemu(qemu_opts, seed, port):
    """The bare QEMU of the same image, with a forward to its port 22."""
    cmdline = open(stem + ".cmdline").read().strip()
    argv = pin + ["qemu-system-x86_64", "-nodefaults", "-display", "none", "-no-reboot"] + qemu_opts + [
        "-kernel", stem + ".vmlinuz", "-initrd", stem + ".initrd", "-append", cmdline,
        "-drive", "file=%s,if=virtio,format=qcow2,snapshot=on" % image,
        # The seed volume as the keeper's QEMU attaches it: a CD-ROM on
        # virtio-scsi (the image has no driver for an IDE or AHCI one).
        "-device", "virtio-scsi-pci,id=scsi0",
        "-drive", "id=seed,if=none,format=raw,readonly=on,file=%s" % seed,
        "-device", "scsi-cd,bus=scsi0.0,drive=seed",
        "-netdev", "user,id=n0,hostfwd=tcp:127.0.0.1:%d-:22" % port,
        "-device", "virtio-net-pci,netdev=n0",
        "-serial", "file:" + os.path.join(work, "floor-serial.log")]
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "floor-qemu.err"), "w"))


def end_qemu(q):
    q.terminate()
    try:
        q.wait(20)
    except subprocess.TimeoutExpired:
        q.kill()
        q.wait()


def to_banner(q, port, t0):
    """The seconds from t0 to the bare guest's SSH banner."""
    ok = banner(port, t0 + FLOOR_LIMIT, q)
    took = now() - t0
    if not ok:
        fail("the bare QEMU guest showed no SSH banner (%s after %.0f s; %s)" %
             ("its QEMU ended with %s" % q.returncode if q.poll() is not None else "none", took,
              open(os.path.join(work, "floor-qemu.err")).read()[-400:]))
    return took


def floor(qemu_opts, seed):
    port = free_port()
    t0 = now()
    q = bare_qemu(qemu_opts, seed, port)
    try:
        return to_banner(q, port, t0)
    finally:
        end_qemu(q)


# ---- The second reference: the bare boot, then the image's Chromium --------------
# What emulation costs for the part of a start that waits for the browser:
# the floor's boot, a login with the instance's key (the seed volume makes
# the instance's login account), and then, as the browser services start
# it, the browser's display (TigerVNC's X server on :77, the display unit's
# size and depth), the window manager, and Chromium with the controller's
# own command line (read from browser-launch.mjs in this checkout, or the
# file BENCH_BROWSER_LAUNCH names, to compare another version's; below
# the controller's priority as it runs it, its DevTools on inherited pipes),
# to Chromium's first DevTools answer (Browser.getVersion, the controller's
# own first call). The differences to the product's start, because the
# bare image has none of the components: no input method session, no
# controller process (a small Python program plays it), no browser-panes
# extension, a fresh profile in a temporary folder, and the login account
# in place of the browser account.
def chromium_args():
    agent = os.environ.get("BENCH_BROWSER_LAUNCH") or os.path.join(
        repo, "assets/guest/files/usr/local/lib/browser-launch.mjs")
    text = open(agent).read()
    m = re.search(r"export function chromiumArgs\(lang\) \{\s*const args = \[(.*?)\];", text, re.S)
    if not m:
        fail("no chromiumArgs in browser-launch.mjs")
    args = re.findall(r"[\"']([^\"']*)[\"']", m.group(1))
    kept = [a for a in args if not a.startswith(("--user-data-dir=", "--load-extension=",
                                                  "--enable-unsafe-extension-debugging"))]
    nice = re.search(r"export const BROWSER_NICE = (\d+);", text)
    return kept + ["--lang=en-US"], int(nice.group(1)) if nice else 0


BROWSER_PROBE = r"""
import json, os, socket, subprocess, sys, time
t0 = time.monotonic()
args, nice = json.loads(sys.argv[1]), sys.argv[2]
work = os.path.join(os.environ.get("TMPDIR", "/tmp"), "bench-browser-%d" % os.getpid())
os.makedirs(work, mode=0o700)
out, started = {}, []


def answering(path):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


try:
    x = subprocess.Popen(["Xtigervnc", ":77", "-geometry", "2880x1800", "-depth", "24", "-rfbport", "15900",
                          "-localhost", "-nolisten", "tcp", "-SecurityTypes", "None"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(x)
    while not answering("/tmp/.X11-unix/X77"):
        if x.poll() is not None or time.monotonic() - t0 > 120:
            raise SystemExit("the display did not start")
        time.sleep(0.02)
    out["display"] = time.monotonic() - t0
    env = dict(os.environ, DISPLAY=":77")
    started.append(subprocess.Popen(["openbox"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL))
    child_in, to_child = os.pipe()
    from_child, child_out = os.pipe()
    log = os.open(os.path.join(work, "chromium.log"), os.O_WRONLY | os.O_CREAT, 0o600)
    pid = os.fork()
    if pid == 0:
        # The pipes as the controller hands them over: Chromium reads its
        # commands on 3 and answers on 4.
        high = [os.dup(child_in), os.dup(child_out)]
        os.dup2(high[0], 3)
        os.dup2(high[1], 4)
        os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
        os.dup2(log, 1)
        os.dup2(log, 2)
        os.closerange(5, 65536)
        os.execvpe("nice", ["nice", "-n", nice, "--", "/usr/bin/chromium"] + args +
                   ["--user-data-dir=" + os.path.join(work, "profile"), "about:blank"], env)

    class Child:
        def terminate(self):
            os.kill(pid, 15)

        def wait(self, limit):
            end = time.monotonic() + limit
            while os.waitpid(pid, os.WNOHANG) == (0, 0):
                if time.monotonic() > end:
                    raise subprocess.TimeoutExpired("chromium", limit)
                time.sleep(0.05)

        def kill(self):
            os.kill(pid, 9)

    started.insert(0, Child())
    os.close(child_in)
    os.close(child_out)
    out["chromium spawned"] = time.monotonic() - t0
    os.write(to_child, json.dumps({"id": 1, "method": "Browser.getVersion"}).encode() + b"\0")
    buf = b""
    while "first DevTools answer" not in out:
        chunk = os.read(from_child, 65536)
        if not chunk:
            raise SystemExit("Chromium closed its pipe: " + open(os.path.join(work, "chromium.log"),
                                                                 errors="replace").read()[-400:])
        buf += chunk
        while b"\0" in buf:
            msg, buf = buf.split(b"\0", 1)
            if json.loads(msg).get("id") == 1:
                out["first DevTools answer"] = time.monotonic() - t0
    print(json.dumps(out), flush=True)
finally:
    for p in started:
        p.terminate()
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    subprocess.run(["rm", "-rf", work])
"""


def ssh_config_value(inst, key):
    for line in open(os.path.join(inst, "ssh.config")):
        words = line.split(None, 1)
        if len(words) == 2 and words[0] == key:
            return words[1].strip()
    fail("no %s in %s/ssh.config" % (key, inst))


def floor_browser(qemu_opts, seed, inst):
    """The floor's boot, then Chromium to its first DevTools answer; the
    seconds from QEMU's start to each step."""
    port = free_port()
    # The instance's pinned host key (the seed volume gives it to the
    # guest), for this boot's forward.
    known = os.path.join(work, "floor-known_hosts")
    keys = [l.split(None, 1)[1] for l in open(ssh_config_value(inst, "UserKnownHostsFile")) if l.strip()]
    with open(known, "w") as f:
        f.writelines("[127.0.0.1]:%d %s" % (port, k) for k in keys)
    args, nice = chromium_args()
    t0 = now()
    q = bare_qemu(qemu_opts, seed, port)
    try:
        steps = {"SSH banner": to_banner(q, port, t0)}
        ssh = ["ssh", "-F", "/dev/null", "-p", str(port), "-i", ssh_config_value(inst, "IdentityFile"),
               "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + known,
               "-o", "GlobalKnownHostsFile=none", "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
               "-o", "ConnectTimeout=30", "-l", ssh_config_value(inst, "User"), "127.0.0.1"]
        p = subprocess.Popen(ssh + ["python3 -c %s %s %s" % (shell_quote(BROWSER_PROBE),
                                                                  shell_quote(json.dumps(args)), nice)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        limit = threading.Timer(FLOOR_LIMIT, p.kill)
        limit.start()
        # The probe's one line comes as Chromium answers (its clean-up
        # follows).
        line = p.stdout.readline()
        answered = now() - t0
        _out, err = p.communicate()
        limit.cancel()
        if not line.strip():
            fail("the bare guest's Chromium gave no DevTools answer (ssh %s): %s" %
                 (p.returncode, err.decode(errors="replace")[-400:]))
        inside = json.loads(line.decode())
        # The probe's times are the guest's own from the probe's start,
        # which was this long before the answer arrived here.
        started = answered - inside["first DevTools answer"]
        steps["login and the probe's start"] = started
        for name in ("display", "chromium spawned", "first DevTools answer"):
            steps[name] = started + inside[name]
        return steps
    finally:
        end_qemu(q)


def shell_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


# ---- The run ------------------------------------------------------------------------

def end_socks():
    socks.terminate()
    try:
        socks.wait(10)
    except subprocess.TimeoutExpired:
        socks.kill()
        socks.wait()


import atexit
atexit.register(end_socks)
print("image: %s" % image)
cold_setup = Lines(now())
if reuse:
    print("the prepared folder %s: no setup in this run" % work)
    setup_s = 0.0
else:
    code = command(["setup"], SETUP_LIMIT, cold_setup)
    setup_s = now() - cold_setup.t0
    if code != 0:
        show(cold_setup, "setup")
        fail("setup exited with %d" % code)
inst = instance_dir()
cold_start = Lines(now())
start_s = start(cold_start, inst)
qemu_opts = keeper_qemu(inst)
seed = os.path.join(work, "floor-cidata.iso")
with open(os.path.join(inst, "cidata.iso"), "rb") as src, open(seed, "wb") as dst:
    dst.write(src.read())
os.chmod(seed, 0o600)
stop_s = stop()
print("the keeper's QEMU: %s" % " ".join(qemu_opts))

floors, warms, ratios, stops, browsers = [], [], [], [stop_s], []
first_warm = None
warm_runs = []
for r in range(rounds):
    order = ("floor", "warm", "browser") if r % 2 == 0 else ("browser", "warm", "floor")
    got = {}
    for side in order:
        if side == "floor":
            got["floor"] = floor(qemu_opts, seed)
        elif side == "browser":
            got["browser"] = floor_browser(qemu_opts, seed, inst)
        else:
            warm_lines = Lines(now())
            got["warm"] = start(warm_lines, inst)
            first_warm = first_warm or warm_lines
            warm_runs.append(warm_lines)
            stops.append(stop())
    floors.append(got["floor"])
    warms.append(got["warm"])
    ratios.append(got["warm"] / got["floor"])
    browsers.append(got["browser"])
    answer = got["browser"]["first DevTools answer"]
    print("round %d: floor %s, warm start %s, ratio %.2f; floor and Chromium %s (warm / it %.2f): %s" %
          (r + 1, secs(got["floor"]), secs(got["warm"]), ratios[-1], secs(answer), got["warm"] / answer,
           ", ".join("%s %.2f s" % kv for kv in got["browser"].items())))

med = statistics.median
print()
print("floor (bare QEMU to the SSH banner): median %s" % secs(med(floors)))
print("warm vm-start to ready:              median %s" % secs(med(warms)))
print("stop:                                median %s" % secs(med(stops)))
verdict = "met" if med(ratios) <= 1.3 else "NOT met"
print("warm / floor: median of the rounds' ratios %.2f (goal <= 1.3: %s)" % (med(ratios), verdict))
answers = [b["first DevTools answer"] for b in browsers]
print("floor, then Chromium to its first DevTools answer: median %s; warm / it: median %.2f" %
      (secs(med(answers)), med([w / a for w, a in zip(warms, answers)])))
print("    Chromium's command line: %s" % " ".join(chromium_args()[0]))
for name in browsers[0]:
    print("    %-32s median %s" % (name, secs(med([b[name] for b in browsers]))))
print()
if reuse:
    print("cold: not measured (a prepared folder); the run's first vm-start to ready %s" % secs(start_s))
else:
    print("cold: setup %s, then vm-start to ready %s; %s in all" %
          (secs(setup_s), secs(start_s), secs(setup_s + start_s)))
    where(cold_setup, "setup")
phases(cold_start, "cold vm-start")
where(cold_start, "cold vm-start")
for r, lines in enumerate(warm_runs):
    phases(lines, "the warm vm-start of round %d" % (r + 1))
if first_warm:
    where(first_warm, "the first warm vm-start")
if not reuse:
    show(cold_setup, "setup")
show(cold_start, "cold vm-start")
if first_warm:
    show(first_warm, "the first warm vm-start")
TOLV_BENCH
