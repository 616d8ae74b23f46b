#!/usr/bin/env bash
# Terminals into the guest, three paths side by side in one run, against the
# test harness's full service with the stand-in guest (OpenSSH sshd in its
# namespaces; needs root):
#
#  1. the service's terminal: WebSocket -> service -> pseudo terminal ->
#     ssh -tt -> guest;
#  2. plain `ssh -tt -F <instance>/ssh.config vuvu-<instance>` in a pseudo
#     terminal of the bench's client, read from its master (the reference);
#  3. the bare relay (bench/terminal/bare_relay.cpp): the same ssh -tt in a
#     pseudo terminal, its bytes copied to one TCP socket with poll (the
#     floor of any forwarder).
#
# Measures, the three paths interleaved round by round:
#  - keystroke echo: N single bytes (BENCH_ECHO_KEYS, 500) 2 ms apart into
#    `stty raw -echo; exec cat`; medians and p90 over all rounds. Goal: the
#    terminal's median at most 1.25 times the bare relay's; the ratio to
#    plain ssh -tt is reported.
#  - bulk output: `head -c 268435456 /dev/zero | tr '\0' x` (BENCH_BULK_BYTES);
#    throughput, medians of the rounds (BENCH_ROUNDS, 3). Goal: at least 0.9
#    times the bare relay's; the ratio to plain ssh -tt is reported.
#  - reported: the service's CPU time per MiB of the bulk output (its
#    /proc/PID/stat user+system time across the bulk runs), and its resident
#    memory with 20 terminals each holding a full history (each printed
#    3 MB of base64 of random bytes, which LZ4 cannot shrink: the history's
#    worst case, 2 MiB each).
#
#   bench/service/terminal.sh [FULLMODE-HARNESS] [TERMINAL-CLIENT] [BARE-RELAY]
#
# It builds nothing: give it release builds (make bench passes its own). The
# service runs in a temporary HOME and configuration directory removed on
# the way out; every loop and wait is bounded.
set -euo pipefail

harness=${1:-build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness}
client=${2:-build/bench/bench/terminal/terminal_client}
relay=${3:-build/bench/bench/terminal/bare_relay}
rounds=${BENCH_ROUNDS:-3}
keys=${BENCH_ECHO_KEYS:-500}
bulk=${BENCH_BULK_BYTES:-268435456}
held=${BENCH_HELD_TERMINALS:-20}

for p in "$harness" "$client" "$relay"; do
  if [ ! -x "$p" ]; then
    echo "terminal bench: no program at $p (build a release first)" >&2
    exit 1
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "terminal bench: the stand-in guest needs root" >&2
  exit 1
fi
command -v curl >/dev/null || { echo "terminal bench: curl is missing" >&2; exit 1; }
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
harness=$(abs "$harness")
client=$(abs "$client")
relay=$(abs "$relay")

. "$(dirname "$0")/../lib/serve.sh"

root=$(mktemp -d "${TMPDIR:-/tmp}/tolv-terminal-bench-XXXXXX")
pid=""
relay_pid=""
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  kill_naming "$root/"
  rm -rf "$root"
}
trap cleanup EXIT

password="bench-pass-0123!"
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
p90() { sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.9 + 0.5); if (i < 1) i = 1; print v[i] }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi; }
request() { session_request "$@"; }
new_terminal() {
  request POST /api/terminals '{"kind":"shell"}' | sed -n 's/.*"id":"\([0-9a-f]\{32\}\)".*/\1/p'
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

cfg=$root/cfg
mkdir -p "$cfg" "$root/guest-home"
chmod 0700 "$cfg"
(umask 077 && printf '{"home":"%s"}' "$root/guest-home" >"$cfg/standin-guest.json")
(umask 077 && echo '{"account":"real","terminals":"real"}' >"$cfg/harness.json")
serve_start "$harness" "$root" "terminal bench"
start_standin_guest "terminal bench" "$cfg" "$password"
ssh_cmd=(ssh -tt -F "$ssh_config" "$guest_host")

# One measure over one path; prints the client's lines.
on_terminal() {
  local id
  id=$(new_terminal)
  [ -n "$id" ] || { echo "terminal bench: no terminal" >&2; exit 1; }
  "$client" ws "$port" "$origin" "$cookie" "$id" "$@"
  request DELETE "/api/terminals/$id" >/dev/null
}
on_ssh() { "$client" pty "$@" -- "${ssh_cmd[@]}"; }
on_relay() {
  local rport
  rport=$(free_port)
  "$relay" "$rport" -- "${ssh_cmd[@]}" &
  relay_pid=$!
  "$client" tcp "$rport" "$@"
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
}

: >"$root/echo-terminal" && : >"$root/echo-ssh" && : >"$root/echo-relay"
: >"$root/bulk-terminal" && : >"$root/bulk-ssh" && : >"$root/bulk-relay"
cpu_total=0
for ((r = 0; r < rounds; r++)); do
  on_terminal echo "$keys" 2 >>"$root/echo-terminal"
  on_ssh echo "$keys" 2 >>"$root/echo-ssh"
  on_relay echo "$keys" 2 >>"$root/echo-relay"
  c0=$(cpu_ticks "$pid")
  on_terminal bulk "$bulk" >>"$root/bulk-terminal"
  c1=$(cpu_ticks "$pid")
  cpu_total=$((cpu_total + c1 - c0))
  on_ssh bulk "$bulk" >>"$root/bulk-ssh"
  on_relay bulk "$bulk" >>"$root/bulk-relay"
done

echo "terminal bench: $rounds rounds, $keys keystrokes each, $((bulk / 1048576)) MiB of output; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
ms() { awk -v n="$1" 'BEGIN { printf "%.3f", n / 1000 }'; }
for p in terminal ssh relay; do
  printf '  echo   %-8s median %s ms  p90 %s ms\n' "$p" \
    "$(ms "$(median <"$root/echo-$p")")" "$(ms "$(p90 <"$root/echo-$p")")"
done
et=$(median <"$root/echo-terminal")
es=$(median <"$root/echo-ssh")
er=$(median <"$root/echo-relay")
mbps() { awk -v b="$bulk" -v s="$1" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }
for p in terminal ssh relay; do
  printf '  bulk   %-8s %s MB/s (median of %d)\n' "$p" "$(mbps "$(median <"$root/bulk-$p")")" "$rounds"
done
bt=$(median <"$root/bulk-terminal")
bs=$(median <"$root/bulk-ssh")
br=$(median <"$root/bulk-relay")
echo_ratio=$(awk -v a="$et" -v b="$er" 'BEGIN { printf "%.2f", a / b }')
echo_ssh=$(awk -v a="$et" -v b="$es" 'BEGIN { printf "%.2f", a / b }')
bulk_ratio=$(awk -v t="$bt" -v r="$br" 'BEGIN { printf "%.2f", r / t }')
bulk_ssh=$(awk -v t="$bt" -v s="$bs" 'BEGIN { printf "%.2f", s / t }')
echo "  echo: terminal/relay ${echo_ratio}x (goal <= 1.25: $(verdict "$echo_ratio <= 1.25")), terminal/ssh ${echo_ssh}x"
echo "  bulk: terminal/relay ${bulk_ratio}x throughput (goal >= 0.9: $(verdict "$bulk_ratio >= 0.9")), terminal/ssh ${bulk_ssh}x"
hz=$(getconf CLK_TCK)
awk -v t="$cpu_total" -v hz="$hz" -v b="$bulk" -v r="$rounds" \
  'BEGIN { printf "  service CPU: %.2f ms per MiB of output\n", t / hz * 1000 / (b * r / 1048576) }'

# Resident memory with terminals that each hold a full history.
rss0=$(rss_kib "$pid")
ids=()
for ((i = 0; i < held; i++)); do ids+=("$(new_terminal)"); done
for id in "${ids[@]}"; do
  "$client" ws "$port" "$origin" "$cookie" "$id" run 'head -c 2250000 /dev/urandom | base64 -w 100' >/dev/null
done
sleep 1
rss1=$(rss_kib "$pid")
echo "  memory: ${held} terminals with full histories: resident $((rss1 / 1024)) MiB" \
  "($(((rss1 - rss0) / 1024)) MiB over the $((rss0 / 1024)) MiB before them)"
for id in "${ids[@]}"; do request DELETE "/api/terminals/$id" >/dev/null; done
serve_stop
