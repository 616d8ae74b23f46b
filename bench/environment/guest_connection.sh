#!/usr/bin/env bash
# Where one SSH connection into a running environment spends its time: the
# client's own diagnostics (`ssh -v`, each line stamped as it arrives) for
# `ssh ... -T ALIAS -- true` with the instance's ssh.config and the guest
# link's fixed options, the way the service opens every one-shot script and
# every forwarded connection. Stages, as medians:
#   banner    the TCP connection and the server's greeting
#   kex       the key exchange (from the greeting to the new keys)
#   auth      the user authentication (to "Authenticated")
#   session   the session: PAM, the login's shell running `true`, the exit
#             status (to the end of the process)
# Two series: CONNECTIONS (20) back to back, and PAUSED (3) each after a
# pause longer than the guest's logind keeps an idle user's manager (15 s),
# where a guest that does not keep it starts it again for the connection.
#
#   bench/environment/guest_connection.sh INSTANCE-DIR [CONNECTIONS] [PAUSED]
#
# INSTANCE-DIR holds the ssh.config that the environment's start writes
# (state/vuvu/<name> under the configuration folder); the alias is its Host
# line. It changes nothing in the guest or here.
set -euo pipefail
usage="usage: guest_connection.sh INSTANCE-DIR [CONNECTIONS] [PAUSED]"
instance=$(realpath "${1:?$usage}")
connections=${2:-20}
paused=${3:-3}
config=$instance/ssh.config
if [ ! -r "$config" ]; then
  echo "guest_connection bench: no ssh.config in $instance (is the environment running?)" >&2
  exit 1
fi
alias=$(sed -n 's/^Host[[:space:]]\+\([^[:space:]]\+\).*/\1/p' "$config" | head -n 1)
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$config" "$alias" "$connections" "$paused" <<'TOLV_BENCH'
import statistics, subprocess, sys, time

config, alias, connections, paused = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
# The guest link's fixed options, in its order.
fixed = ["BatchMode=yes", "IdentitiesOnly=yes", "PermitLocalCommand=no", "PasswordAuthentication=no",
         "KbdInteractiveAuthentication=no", "ProxyCommand=none", "ProxyJump=none", "ConnectTimeout=8",
         "ServerAliveInterval=15", "ServerAliveCountMax=4", "ForwardAgent=no", "IdentityAgent=none",
         "ForwardX11=no", "ClearAllForwardings=yes", "ControlPath=none"]
argv = ["ssh", "-v", "-e", "none", "-F", config]
for o in fixed:
    argv += ["-o", o]
argv += ["-T", alias, "--", "true"]
marks = [("banner", "Remote protocol version"), ("kex", "SSH2_MSG_NEWKEYS received"),
         ("auth", "Authenticated to")]

def connect():
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen, kex = {}, ""
    for raw in p.stderr:
        line = raw.decode(errors="replace")
        now = time.monotonic() - t0
        if "kex: algorithm:" in line:
            kex = line.split("kex: algorithm:", 1)[1].strip()
        for name, text in marks:
            if text in line and name not in seen:
                seen[name] = now
    code = p.wait()
    seen["end"] = time.monotonic() - t0
    if code != 0 or len(seen) != len(marks) + 1:
        sys.exit(f"guest_connection bench: a connection failed (exit {code}); run ssh -v by hand to see why")
    return seen, kex

def report(title, rows):
    stages = {"banner": [r["banner"] for r in rows],
              "kex": [r["kex"] - r["banner"] for r in rows],
              "auth": [r["auth"] - r["kex"] for r in rows],
              "session": [r["end"] - r["auth"] for r in rows],
              "total": [r["end"] for r in rows]}
    print(f"{title} ({len(rows)} connections), medians in seconds:")
    print("  " + "  ".join(f"{k} {statistics.median(v):.3f}" for k, v in stages.items())
          + f"  (total min {min(stages['total']):.3f} max {max(stages['total']):.3f})")

rows, kex = [], ""
for _ in range(connections):
    row, kex = connect()
    rows.append(row)
print(f"key exchange: {kex}")
report("back to back", rows)
if paused > 0:
    rows = []
    for _ in range(paused):
        time.sleep(15)
        rows.append(connect()[0])
    report("each after 15 s without a connection", rows)
print(f"load average at end: {' '.join(open('/proc/loadavg').read().split()[:3])}")
TOLV_BENCH
