#!/usr/bin/env bash
# The VM user-mode network against slirp4netns and pasta in the same run, on
# the same namespaces and the same pinned cores, interleaved over
# BENCH_ROUNDS rounds (5):
#
#  - the host side is a network namespace of its own with iperf3 -s and
#    nginx on 127.0.0.1; each measurement gets a fresh guest namespace with
#    tap0 at MTU 1500, and a fresh network program for it;
#  - ours is `tolv-usernet start --tap tap0 --netns <guest>`: the TAP
#    descriptor is its datagram link (192.168.5.2 reaches the host's
#    loopback), opened with the virtio-net header so that TCP towards the
#    guest leaves in frames of many segments (BENCH_TAP_OFFLOAD=off opens
#    it plain, and the run has that too, as "TAP plain"); ours over the
#    QEMU socket is the product's own link, `tolv-usernet start
#    --qemu-socket` with `tolv-usernet guest` standing in for QEMU (see
#    start_qemu); the references are `slirp4netns --configure --mtu=1500
#    <guest> tap0` and `pasta --config-net --mtu 1500 <guest>` (10.0.2.2
#    reaches the host's loopback for both).
#
# Every network program runs on the same two cores (BENCH_STACK_CPUS, by
# default the fourth and third last cores of the machine); iperf3, nginx,
# wrk and ping on two others (BENCH_CLIENT_CPUS, the last two). A machine
# with fewer than four cores runs unpinned, with a note.
#
# Each round measures, for each program:
#  - connections per second in a 2 s window (wrk -t1 -c1, "Connection:
#    close", against nginx) with a fresh guest: a guest's kernel slows new
#    connections down after some 14,000 that it closed itself, which a
#    long window reaches with a fast stack only, so the short window is the
#    one that compares the stacks; the 10 s figure is reported beside it;
#    and in that window the program's context switches per connection (all
#    its threads, voluntary and not, from /proc/PID/task: a thread that
#    ended meanwhile is not counted);
#  - TCP throughput guest -> host and host -> guest (iperf3 -t
#    BENCH_SECONDS, 10, and -R), and the program's CPU time per GiB carried
#    in each direction and in both;
#  - the 10 s connection rate, the ping round trip to the gateway, and 64
#    UDP flows of 1,400-byte datagrams;
#  - meanwhile, the share of the stack cores' time that other processes
#    took, and that the host stole from this machine: a round far below the
#    others with a high share was starved by its neighbours, not stalled by
#    the stack.
# Every round's figures are printed as they come; then the medians with
# ours / slirp4netns and the goals: throughput both ways >= 1.0x, the 2 s
# connection rate >= 0.9x, CPU per GiB <= 1.0x.
#
# Debian 12's pasta (2023-03) needs help to run here: it has no
# --map-host-loopback (it maps its gateway address to the host's loopback
# by itself), refuses a host namespace with only loopback (the host side
# gets a dummy interface with an address and a default route), drops to
# nobody when started as root (--runas 0; and --netns-only, as it would
# join the guest's user namespace, which is the host's), cannot open a
# guest's /proc/PID/ns/net even so (it gets the namespace bind-mounted on
# a file), and needs --mtu 1500. Where it still does not start, its
# figures are left out with a note.
#
# Needs root (network namespaces, /dev/net/tun) and iperf3, slirp4netns,
# nginx and wrk (scripts/install-bench-deps installs them, and pasta);
# without them it says so and skips.
#
#   bench/vm/usernet.sh TOLV-USERNET
set -euo pipefail

tool=$(realpath "${1:-build/bench/tests/tools/usernet/tolv-usernet}")
rounds=${BENCH_ROUNDS:-5}
seconds=${BENCH_SECONDS:-10}
short=${BENCH_SHORT_SECONDS:-2}

if [ "${USERNET_BENCH_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/net/tun ] || ! unshare -n true 2>/dev/null; then
    echo "vm usernet: needs root, /dev/net/tun and network namespaces; skipped"
    exit 0
  fi
  for t in iperf3 slirp4netns nginx wrk nsenter ip; do
    if ! command -v "$t" >/dev/null; then
      echo "vm usernet: $t is not installed; skipped"
      exit 0
    fi
  done
  # The host side: a namespace of its own, so no traffic leaves the machine.
  # A mount namespace of its own too: pasta gets the guests' namespaces as
  # bind-mounted files (below), which go with it.
  exec env USERNET_BENCH_INSIDE=1 unshare -n -m --propagation private "$0" "$tool"
fi

ncpu=$(nproc)
stack_cpus=${BENCH_STACK_CPUS:-}
client_cpus=${BENCH_CLIENT_CPUS:-}
if [ -z "$stack_cpus" ] && [ "$ncpu" -ge 4 ]; then stack_cpus="$((ncpu - 4)),$((ncpu - 3))"; fi
if [ -z "$client_cpus" ] && [ "$ncpu" -ge 4 ]; then client_cpus="$((ncpu - 2)),$((ncpu - 1))"; fi
stack_pin=()
client_pin=()
if [ -n "$stack_cpus" ] && [ -n "$client_cpus" ]; then
  stack_pin=(taskset -c "$stack_cpus")
  client_pin=(taskset -c "$client_cpus")
  echo "vm usernet: network programs on cores $stack_cpus, iperf3, nginx, wrk and ping on $client_cpus"
else
  echo "vm usernet: fewer than four cores, programs and clients unpinned"
fi

work=$(mktemp -d)
# nginx's worker runs as another user: it must read the page.
chmod 755 "$work"
# Every process started in the background, one pid a line: the guests'
# holders are started in command substitutions, whose variables are lost.
: > "$work/pids"
cleanup() {
  local p
  while read -r p; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done < "$work/pids"
  for p in "$work"/ns-*; do [ -e "$p" ] && { umount "$p" 2>/dev/null || umount -l "$p" 2>/dev/null || true; }; done
  rm -rf "$work"
}
trap cleanup EXIT
started() { echo "$1" >> "$work/pids"; }

median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print 0; else print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0 || a == "") print "n/a"; else printf "%.3f", a/b}'; }
# verdict RATIO GOAL [max]: ok when the ratio reaches the goal (or, with max,
# stays at or below it).
verdict() { awk -v r="$1" -v g="$2" -v m="${3:-}" 'BEGIN {if (r == "n/a") print "MISSED"; else if (m == "max") print (r <= g) ? "ok" : "MISSED"; else print (r >= g) ? "ok" : "MISSED"}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The context switches of all of a process's threads so far.
ctx_switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'; }
# "busy steal total" ticks of the stack cores so far (all cores unpinned).
cores_ticks() {
  awk -v list="${stack_cpus:-all}" 'BEGIN {n = split(list, c, ","); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1}
    /^cpu[0-9]/ && (list == "all" || ($1 in want)) {busy += $2 + $3 + $4 + $7 + $8; steal += $9; total += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}
    END {print busy, steal, total}' /proc/stat
}
# others_pct BEFORE AFTER PROGRAM-TICKS: how much of the stack cores' time
# went to other processes (and to the host, as steal) meanwhile: a round far
# below the others with a high figure here was starved, not stalled.
others_pct() {
  awk -v a="$1" -v b="$2" -v own="$3" 'BEGIN {split(a, x, " "); split(b, y, " "); t = y[3] - x[3]
    if (t <= 0) {print "0 0"; exit} o = (y[1] - x[1]) - own; if (o < 0) o = 0
    printf "%.1f %.1f", 100 * o / t, 100 * (y[2] - x[2]) / t}'
}
per_gib() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v b="$2" 'BEGIN {if (b == 0) print 0; else printf "%.3f", (t / hz) / (b / 1073741824)}'; }
# Waits up to 5 s for a condition command.
wait_for() {
  local i
  for i in $(seq 100); do "$@" && return 0; sleep 0.05; done
  return 1
}

ip link set lo up
# pasta takes its addresses and routes from a host interface with a default
# route: a dummy one that carries nothing (the guests reach only loopback).
if ip link add hostif type dummy 2>/dev/null || ip link add hostif type veth peer name hostif-peer 2>/dev/null; then
  ip addr add 10.9.0.1/24 dev hostif
  ip link set hostif up
  ip link set hostif-peer up 2>/dev/null || true
  ip route add default via 10.9.0.2 dev hostif
fi
"${client_pin[@]}" iperf3 -s -B 127.0.0.1 -D --pidfile "$work/iperf3.pid"
wait_for test -s "$work/iperf3.pid" || { echo "vm usernet: iperf3 -s did not start" >&2; exit 1; }
started "$(cat "$work/iperf3.pid")"
mkdir -p "$work/www"
head -c 1024 /dev/zero | tr '\0' x > "$work/www/index.html"
cat > "$work/nginx.conf" <<EOC
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:8080; root $work/www; }
}
EOC
"${client_pin[@]}" nginx -c "$work/nginx.conf" -p "$work" &
started $!
port_open() { (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }
wait_for port_open 8080 || { echo "vm usernet: nginx did not start" >&2; exit 1; }
wait_for port_open 5201 || { echo "vm usernet: iperf3 -s does not listen" >&2; exit 1; }

own_netns() { [ "$(readlink "/proc/$1/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ]; }
# A fresh guest namespace: the pid of the process that holds it.
new_guest() {
  unshare -n sleep infinity >/dev/null 2>&1 &
  local g=$!
  started "$g"
  wait_for own_netns "$g"
  nsenter -t "$g" -n ip link set lo up
  echo "$g"
}
in_guest() { local g=$1; shift; "${client_pin[@]}" nsenter -t "$g" -n "$@"; }
guest_has_addr() { nsenter -t "$1" -n ip -o -4 addr show tap0 2>/dev/null | grep -q inet; }

# start_PROGRAM GUEST: starts the network program for the guest on the
# stack cores and prints "pid host-address"; fails when it does not come up.
start_ours() {
  local g=$1
  rm -f "$work/ep.sock"
  "${stack_pin[@]}" "$tool" start --endpoint "$work/ep.sock" --tap tap0 --netns "$g" \
    --tap-offload "${BENCH_TAP_OFFLOAD:-on}" >/dev/null 2>>"$work/ours.log" &
  local p=$!
  started "$p"
  wait_for test -S "$work/ep.sock" || return 1
  nsenter -t "$g" -n ip link set tap0 up mtu 1500
  nsenter -t "$g" -n ip addr add 192.168.5.15/24 dev tap0
  nsenter -t "$g" -n ip route add default via 192.168.5.2
  echo "$p 192.168.5.2"
}
# The product's own link: QEMU reaches the network over a stream socket,
# with a length in front of each frame. `tolv-usernet guest` stands in for
# QEMU: it makes the guest namespace with its tap0 and carries the frames
# between the socket and the TAP. It runs on the client cores (QEMU's
# network work runs on the VM's side, not the network program's), and its
# CPU time is reported apart from the stack's. Prints "pid host guest
# stand-in"; the guest namespace given is not used.
start_qemu() {
  rm -f "$work/ep.sock" "$work/q.sock" "$work/guest.pid"
  "${stack_pin[@]}" "$tool" start --endpoint "$work/ep.sock" --qemu-socket "$work/q.sock" \
    >/dev/null 2>>"$work/ours.log" &
  local p=$!
  started "$p"
  wait_for test -S "$work/q.sock" || return 1
  "${client_pin[@]}" "$tool" guest --qemu-socket "$work/q.sock" --mac 52:55:55:12:34:56 --mtu 1500 \
    >"$work/guest.pid" 2>>"$work/guest.log" &
  local q=$!
  started "$q"
  wait_for test -s "$work/guest.pid" || return 1
  wait_for own_netns "$q" || return 1
  nsenter -t "$q" -n ip addr add 192.168.5.15/24 dev tap0
  nsenter -t "$q" -n ip route add default via 192.168.5.2
  echo "$p 192.168.5.2 $q $q"
}
# Ours on a plain TAP (no virtio-net header, one segment a frame).
start_tapplain() { BENCH_TAP_OFFLOAD=off start_ours "$@"; }
start_slirp() {
  local g=$1
  "${stack_pin[@]}" slirp4netns --configure --mtu=1500 "$g" tap0 >>"$work/slirp.log" 2>&1 &
  local p=$!
  started "$p"
  wait_for guest_has_addr "$g" || return 1
  echo "$p 10.0.2.2"
}
start_pasta() {
  local g=$1
  command -v pasta >/dev/null || return 1
  touch "$work/ns-$g"
  mount --bind "/proc/$g/ns/net" "$work/ns-$g" || return 1
  "${stack_pin[@]}" pasta -q -f --runas 0 --netns-only -4 --config-net --mtu 1500 -I tap0 -i hostif \
    -a 10.0.2.15 -n 24 -g 10.0.2.2 --netns "$work/ns-$g" >>"$work/pasta.log" 2>&1 &
  local p=$!
  started "$p"
  wait_for guest_has_addr "$g" || { kill "$p" 2>/dev/null || true; return 1; }
  echo "$p 10.0.2.2"
}
# stop PID... GUEST: ends the programs and the guest's holder, and drops
# the guest's bind mount, if any.
# They were started in command substitutions, so they are no children of
# this shell to wait for: each is waited for until it is gone (5 s at most).
gone() { local p; for p in "$@"; do kill -0 "$p" 2>/dev/null && return 1; done; return 0; }
stop() {
  kill "$@" 2>/dev/null || true
  wait_for gone "$@" || kill -KILL "$@" 2>/dev/null || true
  local g=${*: -1}
  if [ -e "$work/ns-$g" ]; then
    umount "$work/ns-$g" 2>/dev/null || umount -l "$work/ns-$g" 2>/dev/null || true
    rm -f "$work/ns-$g"
  fi
}

# Each client gets a bound well past its own length: a program that drops
# a test's connection (pasta has lost a UDP test's end, and iperf3 then
# waits for good) gives that figure 0 instead of holding up the run.
iperf() {  # GUEST HOST [-R]: "bits/s bytes" received
  local g=$1 host=$2
  shift 2
  in_guest "$g" timeout -k 5 $((seconds + 30)) iperf3 -c "$host" -t "$seconds" -J "$@" 2>/dev/null |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.3f" % (d["end"]["sum_received"]["bits_per_second"] / 1e9), d["end"]["sum_received"]["bytes"])' 2>/dev/null ||
    echo "0 0"
}
wrk_rate() {  # GUEST HOST SECONDS: "requests/s requests"
  local r
  r=$(in_guest "$1" timeout -k 5 $(($3 + 30)) wrk -t1 -c1 -d"$3s" -H "Connection: close" "http://$2:8080/" 2>/dev/null |
      awk '/requests in/ {n = $1} /Requests\/sec/ {print $2, n + 0}' || true)
  echo "${r:-0 0}"
}

# measure PROGRAM: one round of PROGRAM on fresh guests; prints "key value"
# lines, nothing when the program does not start.
# start PROGRAM: a fresh guest and the program for it; sets p, host, g (the
# guest namespace's holder), relay (the QEMU stand-in, if any) and holders
# (what stop ends besides p); fails when the program does not start.
start() {
  local h s ng
  h=$(new_guest)
  if ! s=$("start_$1" "$h"); then stop "$h"; return 1; fi
  read -r p host ng relay <<< "$s"
  g=${ng:-$h}
  holders="${relay:+$relay }$h"
}
measure() {
  local what=$1 g s p host relay holders c0 c1 c2 r0 r1 r2 up down
  start "$what" || return 0
  local x0 x1 w
  x0=$(ctx_switches "$p")
  w=$(wrk_rate "$g" "$host" "$short")
  x1=$(ctx_switches "$p")
  echo "rate2 ${w% *}"
  echo "ctx_per_conn $(awk -v x=$((x1 - x0)) -v n="${w#* }" 'BEGIN {if (n == 0) print 0; else printf "%.2f", x / n}')"
  stop "$p" $holders

  start "$what" || return 0
  c0=$(cpu_ticks "$p"); r0=${relay:+$(cpu_ticks "$relay")}
  up=$(iperf "$g" "$host")
  c1=$(cpu_ticks "$p"); r1=${relay:+$(cpu_ticks "$relay")}
  down=$(iperf "$g" "$host" -R)
  c2=$(cpu_ticks "$p"); r2=${relay:+$(cpu_ticks "$relay")}
  echo "up ${up% *}"
  echo "down ${down% *}"
  echo "cpu_up_per_gib $(per_gib $((c1 - c0)) "${up#* }")"
  echo "cpu_down_per_gib $(per_gib $((c2 - c1)) "${down#* }")"
  echo "cpu_per_gib $(per_gib $((c2 - c0)) "$(awk -v a="${up#* }" -v b="${down#* }" 'BEGIN {print a + b}')")"
  if [ -n "$relay" ]; then
    echo "relay_cpu_up_per_gib $(per_gib $((r1 - r0)) "${up#* }")"
    echo "relay_cpu_down_per_gib $(per_gib $((r2 - r1)) "${down#* }")"
  fi
  local k0 k1 o
  k0=$(cores_ticks)
  w=$(wrk_rate "$g" "$host" 10)
  echo "rate10 ${w% *}"
  local rtt udp
  rtt=$(in_guest "$g" timeout -k 5 30 ping -c 20 -i 0.05 -q "$host" 2>/dev/null | awk -F/ '/rtt|round-trip/ {print $5}' || true)
  echo "rtt_ms ${rtt:-0}"
  udp=$(in_guest "$g" timeout -k 5 35 iperf3 -c "$host" -u -P 64 -l 1400 -b 2M -t 5 -J 2>/dev/null |
        python3 -c 'import json,sys; d=json.load(sys.stdin); s=d["end"]["sum"]; print("%.3f" % (s["bits_per_second"] / 1e6), "%.2f" % s["lost_percent"])' 2>/dev/null || echo "0 100")
  echo "udp64_mbps ${udp% *}"
  echo "udp64_lost_pct ${udp#* }"
  k1=$(cores_ticks)
  o=$(others_pct "$k0" "$k1" $(($(cpu_ticks "$p") - c2)))
  echo "others_pct ${o% *}"
  echo "steal_pct ${o#* }"
  stop "$p" $holders
}

# BENCH_PROGRAMS picks some of them (for a quick look; a full run has all).
read -r -a programs <<< "${BENCH_PROGRAMS:-ours tapplain qemu slirp pasta}"
keys=(up down rate2 ctx_per_conn rate10 cpu_per_gib cpu_up_per_gib cpu_down_per_gib relay_cpu_up_per_gib relay_cpu_down_per_gib
      rtt_ms udp64_mbps udp64_lost_pct others_pct steal_pct)
: > "$work/results"
for r in $(seq "$rounds"); do
  for w in "${programs[@]}"; do
    measure "$w" | sed "s/^/$w /" > "$work/round"
    if [ ! -s "$work/round" ]; then
      echo "  round $r $w: did not start"
      continue
    fi
    cat "$work/round" >> "$work/results"
    echo "  round $r $w: $(awk '{printf "%s %s  ", $2, $3}' "$work/round")"
  done
done

m() { awk -v w="$1" -v k="$2" '$1 == w && $2 == k {print $3}' "$work/results" | median; }
has() { grep -q "^$1 " "$work/results"; }
echo "vm usernet: $rounds rounds (iperf3 ${seconds}s, connection rate ${short}s and 10s), medians"
echo "  ours is the TAP with offload; TAP plain is BENCH_TAP_OFFLOAD=off; QEMU socket is the product's link, its"
echo "  CPU figures the stack's alone (the QEMU stand-in's, on the client cores, are the relay lines)"
echo "  measure: ours | slirp4netns | pasta | ours / slirp4netns (goal) | TAP plain | QEMU socket | QEMU socket / slirp4netns (goal)"
for k in "${keys[@]}"; do
  o=$(m ours "$k"); s=$(m slirp "$k"); r=$(ratio "$o" "$s")
  p="n/a"; has pasta && p=$(m pasta "$k")
  t="n/a"; has tapplain && t=$(m tapplain "$k")
  q="n/a"; qr="n/a"; has qemu && { q=$(m qemu "$k"); qr=$(ratio "$q" "$s"); }
  case $k in
    up) what="TCP guest -> host (Gbit/s)"; goal=" (goal >= 1.0: $(verdict "$r" 1.0))"; qgoal=" ($(verdict "$qr" 1.0))" ;;
    down) what="TCP host -> guest (Gbit/s)"; goal=" (goal >= 1.0: $(verdict "$r" 1.0))"; qgoal=" ($(verdict "$qr" 1.0))" ;;
    rate2) what="connections/s, ${short}s windows, fresh guest"; goal=" (goal >= 0.9: $(verdict "$r" 0.9))"; qgoal=" ($(verdict "$qr" 0.9))" ;;
    ctx_per_conn) what="context switches per connection in the ${short}s window"; goal=""; qgoal="" ;;
    rate10) what="connections/s, 10s window"; goal=""; qgoal="" ;;
    cpu_per_gib) what="CPU s per GiB, both directions"; goal=" (goal <= 1.0: $(verdict "$r" 1.0 max))"; qgoal=" ($(verdict "$qr" 1.0 max))" ;;
    cpu_up_per_gib) what="CPU s per GiB, guest -> host"; goal=""; qgoal="" ;;
    cpu_down_per_gib) what="CPU s per GiB, host -> guest"; goal=""; qgoal="" ;;
    relay_cpu_up_per_gib) what="QEMU stand-in's CPU s per GiB, guest -> host"; goal=""; qgoal="" ;;
    relay_cpu_down_per_gib) what="QEMU stand-in's CPU s per GiB, host -> guest"; goal=""; qgoal="" ;;
    others_pct) what="stack cores' time taken by other processes during the 10s window, ping and UDP (%)"; goal="" ;;
    steal_pct) what="stack cores' time stolen by the host meanwhile (%)"; goal="" ;;
    *) what=$k; goal=""; qgoal="" ;;
  esac
  echo "  $what: $o | $s | $p | $r$goal | $t | $q | $qr$qgoal"
done
# The QEMU stand-in's own hop, beside the figures: the same stack reached
# through the stand-in (QEMU socket) and straight from the TAP (TAP plain).
if has qemu && has tapplain; then
  echo "  ping round trip, ms: TAP offload $(m ours rtt_ms) | TAP plain $(m tapplain rtt_ms) | QEMU socket $(m qemu rtt_ms)" \
       "| slirp4netns $(m slirp rtt_ms); the QEMU stand-in adds" \
       "$(awk -v q="$(m qemu rtt_ms)" -v t="$(m tapplain rtt_ms)" 'BEGIN {printf "%.3f", q - t}') ms (QEMU socket - TAP plain)"
fi
has pasta || echo "  pasta: did not run here (see its log: $(head -c 300 "$work/pasta.log" 2>/dev/null | tr '\n' ' '))"
