#!/usr/bin/env bash
# The environment's bring-up with the service's own runtime, run through
# the full-mode harness (its default: the stand-in environment commands over
# the stand-in guest, whose browser controller stub logs each request with
# its connection):
#
#  1. Cold start: POST /api/start on a fresh configuration (setup, vm-start,
#     attach) to the job's end; reported.
#  2. Warm start: the guest up and the gate "open", POST /api/start to the
#     job's end, the median of BENCH_STARTS (20). The floor is the same SSH
#     work done bare in the same run: one `ssh -F ssh.config -T <target> --
#     exec /bin/bash --noprofile --norc -c '<attach script>'` (the script the
#     service sends, printed by the helper), then one `ssh -W 127.0.0.1:18500`
#     connection carrying GET /health and POST /homepage. Goal: the median at
#     most 1.3 times the floor's median.
#  3. Ready idle for BENCH_IDLE_SECONDS (60), counted from the stub's log:
#     the `ssh -W` connections the service opened (distinct connection
#     numbers), goal at most 1; the /health requests, goal 12 +/- 1 per
#     minute; the service's CPU (utime + stime) per minute, beside the same
#     figure of the harness with its guest stopped (nothing started),
#     measured in the same run.
#
#   bench/service/bringup.sh FULLMODE-HARNESS BRINGUP-BENCH-HELPER
#
# Needs root (the stand-in guest). It builds nothing; make bench passes its
# release builds. Everything runs below one temporary folder removed on the
# way out, with the guests taken down; every wait is bounded.
set -euo pipefail

harness=${1:?usage: bringup.sh FULLMODE-HARNESS BRINGUP-BENCH-HELPER}
helper=${2:?usage: bringup.sh FULLMODE-HARNESS BRINGUP-BENCH-HELPER}
starts=${BENCH_STARTS:-20}
idle_seconds=${BENCH_IDLE_SECONDS:-60}
[ "$(id -u)" = 0 ] || { echo "bringup bench: the stand-in guest needs root" >&2; exit 1; }
for p in "$harness" "$helper"; do
  [ -x "$p" ] || { echo "bringup bench: no program at $p (build a release first)" >&2; exit 1; }
done
harness=$(cd "$(dirname "$harness")" && pwd)/$(basename "$harness")
helper=$(cd "$(dirname "$helper")" && pwd)/$(basename "$helper")

. "$(dirname "$0")/../lib/serve.sh"

work=$(mktemp -d /tmp/tolv-bringup-bench.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then serve_stop || true; fi
  kill_naming "$work"
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# ---- The service with its own runtime --------------------------------------------
mkdir -p "$work/local/cfg" && chmod 0700 "$work/local" "$work/local/cfg"
echo '{"gate": "open"}' >"$work/local/cfg/harness.json"
chmod 0600 "$work/local/cfg/harness.json"
serve_start "$harness" "$work/local" "bringup bench"
cold=$("$helper" start "$port" "$origin" "$cookie" 1)

inst=""
for d in "$work/local/cfg/state/vuvu"/*/; do
  [ -f "$d/tolv-running.json" ] && inst=${d%/}
done
[ -n "$inst" ] || { echo "bringup bench: no running instance after the cold start" >&2; exit 1; }
target="vuvu-$(basename "$inst")"

warm=$("$helper" start "$port" "$origin" "$cookie" "$starts" | median)
floor=$("$helper" floor "$inst" "$target" "$starts" | median)

# Ready idle: the stub's requests after a mark, and the service's CPU.
log="$inst/browser-controller.jsonl"
sleep 6  # one monitor round, so the window begins on a settled connection
mark=$(wc -l <"$log")
t0=$(cpu_ticks "$pid")
sleep "$idle_seconds"
t1=$(cpu_ticks "$pid")
window=$(tail -n +"$((mark + 1))" "$log")
health=$(grep -c '"path":"/health"' <<<"$window" || true)
conns=$(grep -o '"conn":[0-9]*' <<<"$window" | sort -u | wc -l)
ready_cpu=$(awk -v d="$((t1 - t0))" -v hz="$ticks_per_second" -v s="$idle_seconds" \
  'BEGIN { printf "%.1f", d * 1000 / hz * 60 / s }')
serve_stop

# ---- The harness with its guest stopped, for the idle CPU ----------------------------
serve_start "$harness" "$work/stopped" "bringup bench"
sleep 6
s0=$(cpu_ticks "$pid")
sleep "$idle_seconds"
s1=$(cpu_ticks "$pid")
stopped_cpu=$(awk -v d="$((s1 - s0))" -v hz="$ticks_per_second" -v s="$idle_seconds" \
  'BEGIN { printf "%.1f", d * 1000 / hz * 60 / s }')
serve_stop

ratio=$(awk -v a="$warm" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')
per_minute=$(awk -v n="$health" -v s="$idle_seconds" 'BEGIN { printf "%.1f", n * 60 / s }')
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo MISSED; fi; }
echo "environment bring-up (service runtime, stand-in guest)"
printf '  cold start (setup + vm-start + attach)   %8.1f ms\n' "$cold"
printf '  warm start, median of %-3s               %8.1f ms\n' "$starts" "$warm"
printf '  floor (bare snapshot + controller), med. %8.1f ms\n' "$floor"
printf '  warm / floor                             %8s   goal <= 1.3: %s\n' "$ratio" \
  "$(verdict "$ratio <= 1.3")"
printf '  ready idle %ss: ssh -W connections      %8s   goal <= 1: %s\n' "$idle_seconds" "$conns" \
  "$(verdict "$conns <= 1")"
printf '  ready idle: /health per minute           %8s   goal 12 +/- 1: %s\n' "$per_minute" \
  "$(verdict "$per_minute >= 11 && $per_minute <= 13")"
printf '  CPU per minute: ready idle               %8s ms\n' "$ready_cpu"
printf '  CPU per minute: harness, guest stopped   %8s ms\n' "$stopped_cpu"
