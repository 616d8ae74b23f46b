"""The file service upload benchmark (see desktop.sh)."""

import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools", "guest-scripts"))

import guestns  # noqa: E402

SIZE_MIB = int(os.environ.get("DESKTOP_BENCH_MIB", "512"))
RUNS = 3

SCRIPT = r"""
work=%(work)s
mkdir -p /srv/ws
printf '{"workspace": "/srv/ws"}\n' >/etc/workbench/desktop-downloads.json
head -c %(size)dM /dev/urandom >"$work/source"
size=$(stat -c %%s "$work/source")
mkdir -m 0700 "$work/runtime"
dbus-daemon --session --nofork --print-address=3 --address="unix:path=$work/runtime/bus" \
  3>"$work/bus.addr" </dev/null >/dev/null 2>&1 &
bus_pid=$!
for _ in $(seq 200); do [ -s "$work/bus.addr" ] && break; sleep 0.01; done
bus=$(head -n 1 "$work/bus.addr")
HOME=/root XDG_RUNTIME_DIR="$work/runtime" DBUS_SESSION_BUS_ADDRESS="$bus" /usr/local/libexec/desktop-files </dev/null >/dev/null 2>&1 &
service=$!
for _ in $(seq 200); do [ -S "$work/runtime/files.sock" ] && break; sleep 0.05; done
now() { date +%%s.%%N; }
for run in $(seq %(runs)d); do
  id=$(curl -s --unix-socket "$work/runtime/files.sock" -X POST -d '{"kind":"drop"}' http://files/start |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
  cat "$work/source" >/dev/null
  start=$(now)
  curl -s -o /dev/null -H "Expect:" --unix-socket "$work/runtime/files.sock" -X POST -T "$work/source" \
    "http://files/upload?id=$id&name=big-$run.bin"
  echo "service $(echo "$(now) - $start" | bc)"
  rm -rf "$work/runtime/uploads/$id"
  curl -s -o /dev/null --unix-socket "$work/runtime/files.sock" -X POST -d "{\"id\":\"$id\"}" http://files/cancel
  # The reference: socat relays the same request into a file; done when the
  # file holds the whole request body.
  socat -b 65536 UNIX-LISTEN:"$work/relay.sock" OPEN:"$work/relay.out",creat,trunc </dev/null >/dev/null 2>&1 &
  relay=$!
  for _ in $(seq 200); do [ -S "$work/relay.sock" ] && break; sleep 0.01; done
  start=$(now)
  curl -s -o /dev/null -H "Expect:" --unix-socket "$work/relay.sock" -X POST -T "$work/source" http://files/upload &
  client=$!
  while [ "$(stat -c %%s "$work/relay.out" 2>/dev/null || echo 0)" -lt "$size" ]; do sleep 0.005; done
  echo "relay $(echo "$(now) - $start" | bc)"
  kill "$client" "$relay" 2>/dev/null || true
  wait "$client" "$relay" 2>/dev/null || true
  rm -f "$work/relay.out" "$work/relay.sock"
done
kill "$service"; wait "$service" || true
kill "$bus_pid"; wait "$bus_pid" || true
"""


def main(tool):
    if not guestns.available():
        print("desktop bench: needs root, unshare and useradd; skipped")
        return 0
    for program in ("curl", "socat", "dbus-daemon", "bc"):
        if not shutil.which(program):
            print("desktop bench: %s missing; skipped" % program)
            return 0
    work = tempfile.mkdtemp(prefix="desktop-bench-", dir="/var/tmp")
    try:
        script = guestns.install_programs(tool, ("/usr/local/libexec/desktop-files",
                                                 "/usr/local/lib/desktop-downloads.py",
                                                 "/usr/local/libexec/save-download"))
        script += SCRIPT % {"work": work, "size": SIZE_MIB, "runs": RUNS}
        r = guestns.run(script, timeout=900)
        if r.returncode != 0:
            print(r.stderr, file=sys.stderr)
            return 1
        times = {"service": [], "relay": []}
        for line in r.stdout.splitlines():
            kind, value = line.split()
            times[kind].append(float(value))
        service = statistics.median(times["service"])
        relay = statistics.median(times["relay"])
        print("desktop file service upload, %d MiB: median %.3f s (%.0f MiB/s); socat relay %.3f s "
              "(%.0f MiB/s); ratio %.2f (goal at most 1.5)" % (SIZE_MIB, service, SIZE_MIB / service, relay,
                                                              SIZE_MIB / relay, service / relay))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
