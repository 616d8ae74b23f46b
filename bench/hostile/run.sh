#!/usr/bin/env bash
# `tolv-client serve` under connection floods: with 10,000 idle kept-alive
# connections, with 2,000 slowloris connections (a head that never ends) and
# with 2,000 body-stalled connections open, the service's threads, its
# resident memory and the latency of fresh GET /healthz requests.
#
#   bench/hostile/run.sh [PATH-TO-RELEASE-tolv-client] [PATH-TO-hostile_flood]
#
# It builds nothing: make bench passes its own release build. Everything runs
# in a temporary HOME and configuration directory removed on the way out;
# every wait is bounded.
set -euo pipefail

client=${1:-build/bench/cmd/tolv-client/tolv-client}
flood=${2:-build/bench/bench/hostile/hostile_flood}
seconds=${BENCH_FLOOD_SECONDS:-10}
idle_conns=${BENCH_IDLE_CONNS:-10000}
slow_conns=${BENCH_SLOW_CONNS:-2000}
body_conns=${BENCH_BODY_CONNS:-2000}

for f in "$client" "$flood"; do
  if [ ! -x "$f" ]; then
    echo "hostile bench: $f is missing (build a release with -DTOLV_BUILD_BENCH=ON first)" >&2
    exit 1
  fi
done
client=$(cd "$(dirname "$client")" && pwd)/$(basename "$client")

# Both the service and the helper hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)"
need=$((idle_conns + 256))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need" ]; then
  echo "hostile bench: the open-file limit $(ulimit -n) is below $need" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-hostile-bench-XXXXXX")
serve_pid=""
cleanup() {
  if [ -n "$serve_pid" ] && kill -0 "$serve_pid" 2>/dev/null; then
    kill -TERM "$serve_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 0700 "$work/home"
config_dir="$work/cfg"
control="$config_dir/control.json"
. "$(dirname "$0")/../lib/serve.sh"

# A fresh service for each flood, so that one flood's leftovers do not
# weigh on the next. Sets serve_pid and port.
start_serve() {
  env -i "HOME=$work/home" "TOLV_CONFIG=$config_dir/config.json" LANG=C PATH=/usr/bin:/bin \
    "$client" serve >/dev/null 2>"$work/serve.err" &
  serve_pid=$!
  local text
  for _ in $(seq 400); do
    if [ -s "$control" ]; then
      text=$(<"$control")
      if [[ $text =~ \"port\":\ ([0-9]+) ]] && healthy "${BASH_REMATCH[1]}"; then
        port=${BASH_REMATCH[1]}
        return 0
      fi
    fi
    kill -0 "$serve_pid" 2>/dev/null || { echo "hostile bench: serve exited: $(cat "$work/serve.err")" >&2; return 1; }
    sleep 0.05
  done
  echo "hostile bench: serve not ready within 20 s" >&2
  return 1
}

stop_serve() {
  kill -TERM "$serve_pid" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
  serve_pid=""
}

field() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k { print $2 }'; }

declare -A results
run_flood() {
  local mode=$1 conns=$2 line
  start_serve
  if ! line=$("$flood" --port "$port" --pid "$serve_pid" --mode "$mode" --conns "$conns" \
    --seconds "$seconds" 2>"$work/flood.err"); then
    echo "hostile bench: the $mode flood failed: $(cat "$work/flood.err")" >&2
    line="mode=$mode failed=1"
  fi
  if ! kill -0 "$serve_pid" 2>/dev/null; then
    echo "hostile bench: serve ended during the $mode flood" >&2
  fi
  results[$mode]=$line
  stop_serve
}

run_flood idle "$idle_conns"
run_flood slowloris "$slow_conns"
run_flood body "$body_conns"

verdict() { if awk "BEGIN { exit !($1) }" 2>/dev/null; then echo ok; else echo MISSED; fi; }
row() {
  local label=$1 value=$2 unit=$3 goal=$4 cond=$5
  printf '%-44s %12s %-4s %10s %s\n' "$label" "${value:-?}" "$unit" "$goal" \
    "$([ -n "$value" ] && verdict "$cond" || echo MISSED)"
}

echo
echo "tolv-client serve under connection floods (fresh GET /healthz probes for ${seconds}s each)"
printf '%-44s %12s %-4s %10s %s\n' measure value "" goal verdict
for mode in idle slowloris body; do
  r=${results[$mode]}
  case $mode in
    idle) label="$idle_conns idle connections" ;;
    slowloris) label="$slow_conns slowloris connections" ;;
    body) label="$body_conns body-stalled connections" ;;
  esac
  held=$(field held_end "$r")
  reopened=$(field reopened "$r")
  p99=$(field p99_ms "$r")
  failed=$(field failed "$r")
  probes=$(field probes "$r")
  echo "$label (held at the end: ${held:-?}, reopened: ${reopened:-?}, probes: ${probes:-?}, failed: ${failed:-?})"
  threads=$(field threads "$r")
  rss=$(field rss_kib "$r")
  rss_mib=""
  [ -n "$rss" ] && rss_mib=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
  if [ "$mode" = body ]; then
    # Only the latency has a goal here; threads and memory for comparison.
    printf '%-44s %12s %-4s %10s\n' "  threads of the service" "${threads:-?}" "" "-"
    printf '%-44s %12s %-4s %10s\n' "  resident memory" "${rss_mib:-?}" MiB "-"
    row "  fresh GET /healthz p99" "$p99" ms "<= 20" "$p99 <= 20"
  else
    row "  threads of the service" "$threads" "" "<= 64" "$threads <= 64"
    row "  resident memory" "$rss_mib" MiB "<= 64" "$rss_mib <= 64"
    row "  fresh GET /healthz p99" "$p99" ms "<= 10" "$p99 <= 10"
  fi
done
