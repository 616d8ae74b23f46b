#!/usr/bin/env bash
# The VM user-mode network against slirp4netns in the same run, on the
# same namespaces, interleaved over BENCH_ROUNDS rounds (5):
#
#  - the host side is a network namespace of its own with iperf3 -s and
#    nginx on 127.0.0.1; the guest is a second namespace with tap0 at MTU
#    1500;
#  - ours is `tolv-usernet start --tap tap0 --netns <guest>`: the TAP
#    descriptor is its datagram link (192.168.5.2 reaches the host's
#    loopback); the reference is `slirp4netns --configure --mtu=1500
#    <guest> tap0` (10.0.2.2 reaches the host's loopback).
#
# Goals: TCP throughput guest -> host and host -> guest (iperf3 -t 10 and
# -R), median, at least 0.8x slirp4netns; connection rate (wrk -t1 -c1
# "Connection: close" against nginx, 10 s) at least 0.8x slirp4netns.
# Reported too: pasta where it runs, ping round trip to the gateway, 64 UDP
# flows of 1,400-byte datagrams, CPU time per GiB of both programs.
#
# Needs root (network namespaces, /dev/net/tun) and iperf3, slirp4netns,
# nginx and wrk; without them it says so and skips.
#
#   bench/vm/usernet.sh TOLV-USERNET
set -euo pipefail

tool=$(realpath "${1:-build/bench/tests/tools/usernet/tolv-usernet}")
rounds=${BENCH_ROUNDS:-5}
seconds=${BENCH_SECONDS:-10}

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
  exec env USERNET_BENCH_INSIDE=1 unshare -n "$0" "$tool"
fi

work=$(mktemp -d)
# nginx's worker runs as another user: it must read the page.
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print 0; else print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "n/a"; else printf "%.3f", a/b}'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN {print (r != "n/a" && r >= g) ? "ok" : "MISSED"}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

ip link set lo up
iperf3 -s -B 127.0.0.1 -D --pidfile "$work/iperf3.pid"
sleep 0.3
pids+=("$(cat "$work/iperf3.pid")")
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
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
sleep 0.3

# A fresh guest namespace: its process id.
new_guest() {
  unshare -n sleep 100000 >/dev/null 2>&1 &
  local g=$!
  pids+=("$g")
  sleep 0.1
  nsenter -t "$g" -n ip link set lo up
  echo "$g"
}

# Runs the workload in guest $1 against host address $2 and gateway $3,
# with the network program's pid $4; prints "name value" lines.
measure() {
  local g=$1 host=$2 gw=$3 prog=$4
  local c0 c1 up down rate rtt bytes
  c0=$(cpu_ticks "$prog")
  up=$(nsenter -t "$g" -n iperf3 -c "$host" -t "$seconds" -J 2>/dev/null |
       python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["end"]["sum_received"]["bits_per_second"], d["end"]["sum_received"]["bytes"])' 2>/dev/null || echo "0 0")
  down=$(nsenter -t "$g" -n iperf3 -c "$host" -t "$seconds" -R -J 2>/dev/null |
       python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["end"]["sum_received"]["bits_per_second"], d["end"]["sum_received"]["bytes"])' 2>/dev/null || echo "0 0")
  c1=$(cpu_ticks "$prog")
  bytes=$(awk -v a="${up#* }" -v b="${down#* }" 'BEGIN {print a + b}')
  echo "up ${up% *}"
  echo "down ${down% *}"
  echo "cpu_per_gib $(awk -v t=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v b="$bytes" 'BEGIN {if (b == 0) print 0; else printf "%.3f", (t / hz) / (b / 1073741824)}')"
  rate=$(nsenter -t "$g" -n wrk -t1 -c1 -d"${seconds}s" -H "Connection: close" "http://$host:8080/" 2>/dev/null |
         awk '/Requests\/sec/ {print $2}')
  echo "rate ${rate:-0}"
  rtt=$(nsenter -t "$g" -n ping -c 20 -i 0.05 -q "$gw" 2>/dev/null | awk -F/ '/rtt|round-trip/ {print $5}')
  echo "rtt_ms ${rtt:-0}"
  udp=$(nsenter -t "$g" -n iperf3 -c "$host" -u -P 64 -l 1400 -b 2M -t 5 -J 2>/dev/null |
        python3 -c 'import json,sys; d=json.load(sys.stdin); s=d["end"]["sum"]; print(s["bits_per_second"], s["lost_percent"])' 2>/dev/null || echo "0 0")
  echo "udp64_bps ${udp% *}"
  echo "udp64_lost_pct ${udp#* }"
}

run_ours() {
  local g
  g=$(new_guest)
  rm -f "$work/ep.sock"
  "$tool" start --endpoint "$work/ep.sock" --tap tap0 --netns "$g" >/dev/null 2>"$work/ours.log" &
  local p=$!
  pids+=("$p")
  for _ in $(seq 100); do [ -S "$work/ep.sock" ] && break; sleep 0.05; done
  nsenter -t "$g" -n ip link set tap0 up mtu 1500
  nsenter -t "$g" -n ip addr add 192.168.5.15/24 dev tap0
  nsenter -t "$g" -n ip route add default via 192.168.5.2
  measure "$g" 192.168.5.2 192.168.5.2 "$p"
  kill "$p" "$g" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

run_slirp() {
  local g
  g=$(new_guest)
  slirp4netns --configure --mtu=1500 "$g" tap0 >"$work/slirp.log" 2>&1 &
  local p=$!
  pids+=("$p")
  for _ in $(seq 100); do nsenter -t "$g" -n ip -o addr show tap0 2>/dev/null | grep -q inet && break; sleep 0.05; done
  measure "$g" 10.0.2.2 10.0.2.2 "$p"
  kill "$p" "$g" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

run_pasta() {
  command -v pasta >/dev/null || return 0
  local g
  g=$(new_guest)
  pasta --config-net --map-host-loopback 10.0.2.2 --address 10.0.2.15 --gateway 10.0.2.2 "$g" >"$work/pasta.log" 2>&1 || return 0
  local p
  p=$(pgrep -n -x passt.avx2 || pgrep -n -x pasta || true)
  [ -n "$p" ] || return 0
  pids+=("$p")
  measure "$g" 10.0.2.2 10.0.2.2 "$p"
  kill "$p" "$g" 2>/dev/null || true
}

for r in $(seq "$rounds"); do
  run_ours | sed "s/^/ours /" >> "$work/results"
  run_slirp | sed "s/^/slirp /" >> "$work/results"
  if [ "$r" = 1 ]; then run_pasta | sed "s/^/pasta /" >> "$work/results" || true; fi
done

m() { awk -v w="$1" -v k="$2" '$1 == w && $2 == k {print $3}' "$work/results" | median; }
echo "vm usernet: $rounds rounds of ${seconds}s, medians (ours / slirp4netns)"
for k in up down rate; do
  o=$(m ours $k); s=$(m slirp $k); r=$(ratio "$o" "$s")
  case $k in
    up) what="TCP guest -> host (bit/s)" ;;
    down) what="TCP host -> guest (bit/s)" ;;
    rate) what="connections per second (wrk, Connection: close)" ;;
  esac
  echo "  $what: $o / $s = $r (goal >= 0.8: $(verdict "$r" 0.8))"
done
for k in rtt_ms udp64_bps udp64_lost_pct cpu_per_gib; do
  echo "  $k: ours $(m ours $k), slirp4netns $(m slirp $k)$(grep -q '^pasta ' "$work/results" && echo ", pasta $(m pasta $k)")"
done
grep -q '^pasta ' "$work/results" || echo "  pasta: did not run here"
