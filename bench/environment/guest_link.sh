#!/usr/bin/env bash
# The guest link against OpenSSH run directly, in the same run, against the
# stand-in guest:
#   - short scripts: `true` through the shared guest control session (the
#     guest-link driver's `batch`, one request at a time) against OpenSSH's
#     own connection sharing (a master started with `ssh -M -S SOCKET`, then
#     one `ssh -S SOCKET ... 'exec /bin/bash --noprofile --norc -c true'` per
#     script); median and p90 latency, and the session's throughput with 16
#     scripts in flight;
#   - one-shot: `guest-link run true` against the very `ssh` argument list
#     and environment the driver uses, started directly;
#   - floor: a local `/bin/bash --noprofile --norc -c true`.
# Rounds of the two sides interleave, so load from other work on the machine
# falls on both alike; figures are medians over all rounds.
#
#   bench/environment/guest_link.sh GUEST-LINK STANDIN-GUEST [SHORT] [ONESHOT]
#
# SHORT (500) sequential short scripts per side, ONESHOT (50) one-shot runs
# per side. Every latency includes one process start or pipe round trip of
# the measuring program, on both sides alike.
set -euo pipefail
link=$(realpath "${1:?usage: guest_link.sh GUEST-LINK STANDIN-GUEST [SHORT] [ONESHOT]}")
standin=$(realpath "${2:?usage: guest_link.sh GUEST-LINK STANDIN-GUEST [SHORT] [ONESHOT]}")
short=${3:-500}
oneshot=${4:-50}
work=$(mktemp -d)
instance=$work/cfg/state/vuvu/bench
trap '"$standin" down "$instance" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -p "$instance"
"$standin" up "$instance" >/dev/null

# The driver's own ssh argument list and environment, recorded once through
# a copy of it with a recording ssh where the product looks for its own.
mkdir -p "$work/bin/runtime/openssh"
cp "$link" "$work/bin/guest-link"
cat >"$work/bin/runtime/openssh/ssh" <<'TOLV_RECORDER'
#!/usr/bin/python3
import json, os, sys
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "call.json"), "w") as f:
    json.dump({"args": sys.argv[1:], "env": dict(os.environ)}, f)
os.execv("/usr/bin/ssh", ["ssh"] + sys.argv[1:])
TOLV_RECORDER
chmod 755 "$work/bin/runtime/openssh/ssh"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$link" "$work" "$instance" "$short" "$oneshot" <<'TOLV_BENCH'
import json, os, statistics, subprocess, sys, time

link, work, instance, short, oneshot = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
cfg = os.path.join(work, "cfg")
target = "vuvu-" + os.path.basename(instance)
args = ["--config", cfg, "--instance-dir", instance]
rounds = 5


def now():
    return time.perf_counter_ns()


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))]


def ms(ns):
    return "%.3f ms" % (ns / 1e6)


def check(ok, what):
    if not ok:
        sys.stderr.write("bench/environment: %s\n" % what)
        sys.exit(1)


# The recorded ssh call of a one-shot `run true`.
r = subprocess.run([os.path.join(work, "bin", "guest-link")] + args + ["run", "true"],
                   capture_output=True)
check(r.returncode == 0, "guest-link run failed: %r" % r.stderr)
call = json.load(open(os.path.join(work, "bin", "runtime", "openssh", "call.json")))
ssh_args, ssh_env = call["args"], call["env"]
ssh_config = ssh_args[ssh_args.index("-F") + 1]

# The reference's connection sharing: one master to the same guest.
sock = os.path.join(work, "master.sock")
master = subprocess.Popen(["/usr/bin/ssh", "-q", "-F", ssh_config, "-M", "-S", sock, "-N", target],
                          env=ssh_env, stdin=subprocess.DEVNULL)
for _ in range(200):
    if os.path.exists(sock):
        break
    time.sleep(0.05)
check(os.path.exists(sock), "the OpenSSH master did not start")
shared_ref = ["/usr/bin/ssh", "-q", "-e", "none", "-T", "-F", ssh_config, "-S", sock, target, "--",
              "exec /bin/bash --noprofile --norc -c true"]

batch = subprocess.Popen([link] + args + ["batch"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True, bufsize=1)
ids = iter(range(10**9))


def send():
    batch.stdin.write(json.dumps({"id": next(ids), "script": "true"}) + "\n")
    batch.stdin.flush()


def receive():
    reply = json.loads(batch.stdout.readline())
    check(reply["used"] and reply["error"] == "", "session request failed: %r" % reply)


def quick_once():
    t = now()
    send()
    receive()
    return now() - t


def ref_shared_once():
    t = now()
    p = subprocess.run(shared_ref, env=ssh_env, stdin=subprocess.DEVNULL)
    d = now() - t
    check(p.returncode == 0, "shared-connection ssh failed")
    return d


# Warm both sides: the session opens on its first request.
for _ in range(5):
    quick_once()
    ref_shared_once()

ours, ref = [], []
per = max(1, short // rounds)
for _ in range(rounds):
    ours += [quick_once() for _ in range(per)]
    ref += [ref_shared_once() for _ in range(per)]

# Throughput with 16 in flight over the one session.
total = short
t = now()
for _ in range(16):
    send()
sent, got = 16, 0
while got < total:
    receive()
    got += 1
    if sent < total:
        send()
        sent += 1
throughput = total / ((now() - t) / 1e9)
batch.stdin.close()
check(batch.wait() == 0, "batch did not end well")
master.terminate()
master.wait()


def run_once():
    t = now()
    p = subprocess.run([link] + args + ["run", "true"], stdin=subprocess.DEVNULL)
    d = now() - t
    check(p.returncode == 0, "guest-link run failed")
    return d


def ref_direct_once():
    t = now()
    p = subprocess.run(["/usr/bin/ssh"] + ssh_args, env=ssh_env, stdin=subprocess.DEVNULL)
    d = now() - t
    check(p.returncode == 0, "direct ssh failed")
    return d


run_once()
ref_direct_once()
one, direct = [], []
for _ in range(oneshot):
    one.append(run_once())
    direct.append(ref_direct_once())

floor = []
for _ in range(200):
    t = now()
    subprocess.run(["/bin/bash", "--noprofile", "--norc", "-c", "true"])
    floor.append(now() - t)

m_ours, m_ref = statistics.median(ours), statistics.median(ref)
m_one, m_direct = statistics.median(one), statistics.median(direct)
print("short scripts (%d sequential `true` per side, %d interleaved rounds)" % (len(ours), rounds))
print("  shared session (Quick):       median %s  p90 %s" % (ms(m_ours), ms(pct(ours, 0.9))))
print("  OpenSSH shared connection:    median %s  p90 %s" % (ms(m_ref), ms(pct(ref, 0.9))))
print("  ratio %.3f (goal <= 0.5): %s" % (m_ours / m_ref, "met" if m_ours <= 0.5 * m_ref else "MISSED"))
print("  16 in flight over the session: %.0f scripts/s (%d scripts)" % (throughput, total))
print("one-shot (%d `run true` per side, alternating)" % len(one))
print("  guest-link run:               median %s  p90 %s" % (ms(m_one), ms(pct(one, 0.9))))
print("  same ssh command, direct:     median %s  p90 %s" % (ms(m_direct), ms(pct(direct, 0.9))))
print("  ratio %.3f (goal <= 1.15): %s" % (m_one / m_direct, "met" if m_one <= 1.15 * m_direct else "MISSED"))
print("floor: local bash -c true       median %s" % ms(statistics.median(floor)))
TOLV_BENCH
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
