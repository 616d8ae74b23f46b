#!/usr/bin/env bash
# Service benchmarks of `tolv-client serve` on loopback: throughput and tail
# latency of /healthz and of a session-guarded JSON route under wrk, the
# time from exec to ready, and the resident memory of an idle service.
#
#   bench/service/run.sh [PATH-TO-RELEASE-tolv-client]
#
# It builds nothing: give it a release build (make bench passes its own).
# Everything runs in a temporary HOME and configuration directory that is
# removed on the way out; every loop and every wait is bounded.
set -euo pipefail

client=${1:-build/bench/cmd/tolv-client/tolv-client}
duration=${BENCH_DURATION:-10s}
starts=${BENCH_STARTS:-20}

if [ ! -x "$client" ]; then
  echo "service bench: no tolv-client at $client (build a release first)" >&2
  exit 1
fi
client=$(cd "$(dirname "$client")" && pwd)/$(basename "$client")
if ! command -v wrk >/dev/null; then
  echo "service bench: wrk is missing (scripts/install-deps installs it)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-service-bench-XXXXXX")
serve_pid=""
cleanup() {
  if [ -n "$serve_pid" ] && kill -0 "$serve_pid" 2>/dev/null; then
    kill -TERM "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 0700 "$work/home"
config_dir="$work/cfg"
control="$config_dir/control.json"
run_env=(env -i "HOME=$work/home" "TOLV_CONFIG=$config_dir/config.json" LANG=C PATH=/usr/bin:/bin)

now_ns() { date +%s%N; }

# The port in control.json, or nothing while it is not there.
control_port() {
  [ -s "$control" ] || return 1
  local text
  text=$(<"$control")
  [[ $text =~ \"port\":\ ([0-9]+) ]] || return 1
  echo "${BASH_REMATCH[1]}"
}
control_field() {
  local text
  text=$(<"$control")
  [[ $text =~ \"$1\":\ \"([^\"]*)\" ]] || return 1
  echo "${BASH_REMATCH[1]}"
}

# One HTTP/1.1 request over bash's /dev/tcp; prints the whole reply.
# Arguments: port, method, path, extra header lines ("Name: value\r\n"...), body.
http() {
  local port=$1 method=$2 path=$3 headers=${4:-} body=${5:-}
  local fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf '%s %s HTTP/1.1\r\nHost: localhost:%s\r\n%bContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$method" "$path" "$port" "$headers" "${#body}" "$body" >&"$fd"
  timeout 10 cat <&"$fd" || true
  exec {fd}>&-
}

# True when GET /healthz answers 200.
healthy() {
  local port=$1 fd line
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" 2>/dev/null || return 1
  printf 'GET /healthz HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n' "$port" >&"$fd"
  IFS= read -r -t 5 line <&"$fd" || line=""
  exec {fd}>&-
  [[ $line == "HTTP/1.1 200"* ]]
}

# Starts serve in the background and waits (at most 20 s) until control.json
# exists and /healthz answers. Sets serve_pid, port and ready_ns (the time
# from just before exec to ready).
start_serve() {
  local t0 deadline
  t0=$(now_ns)
  "${run_env[@]}" "$client" serve >/dev/null 2>"$work/serve.err" &
  serve_pid=$!
  deadline=$((t0 + 20000000000))
  port=""
  while :; do
    if port=$(control_port) && healthy "$port"; then
      ready_ns=$(($(now_ns) - t0))
      return 0
    fi
    if ! kill -0 "$serve_pid" 2>/dev/null; then
      echo "service bench: serve exited: $(cat "$work/serve.err")" >&2
      return 1
    fi
    if [ "$(now_ns)" -gt "$deadline" ]; then
      echo "service bench: serve not ready within 20 s" >&2
      return 1
    fi
    sleep 0.001
  done
}

# Stops the running serve with SIGTERM and waits (at most 20 s) for its exit
# and the removal of control.json.
stop_serve() {
  kill -TERM "$serve_pid"
  local i
  for ((i = 0; i < 2000; i++)); do
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.01
  done
  wait "$serve_pid" 2>/dev/null || true
  serve_pid=""
  if [ -e "$control" ]; then
    echo "service bench: control.json left behind" >&2
    return 1
  fi
}

# wrk's requests/s and its 99th percentile in milliseconds.
wrk_figures() {
  awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); p99 = v / 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v }
      else if (v ~ /s$/) { sub(/s$/, "", v); p99 = v * 1000 }
    }
    END { printf "%.0f %.3f\n", rps, p99 }'
}

# Percentile (nearest rank) of numbers on standard input.
percentile() {
  sort -n | awk -v p="$1" '{ v[NR] = $1 } END { i = int((p * NR + 99) / 100); if (i < 1) i = 1; print v[i] }'
}

# ---- (a), (b): throughput and latency --------------------------------------
start_serve
token=$(control_field token)
origin=$(control_field origin)
launch=$(http "$port" POST /api/launch "Origin: $origin\r\nContent-Type: application/json\r\n" \
  "{\"token\":\"$token\"}")
[[ $launch =~ \#([0-9a-f]{64}) ]] || { echo "service bench: launch failed: $launch" >&2; exit 1; }
ticket=${BASH_REMATCH[1]}
session=$(http "$port" POST /api/session "Origin: $origin\r\nContent-Type: application/json\r\n" \
  "{\"token\":\"$ticket\"}")
[[ $session =~ Set-Cookie:\ (tolv_session_[0-9]+=[0-9a-f]{64}) ]] ||
  { echo "service bench: session failed: $session" >&2; exit 1; }
cookie=${BASH_REMATCH[1]}
routes=$(http "$port" GET /api/agent/routes "Cookie: $cookie\r\n")
[[ $routes == "HTTP/1.1 200"* ]] || { echo "service bench: route list refused: $routes" >&2; exit 1; }

wrk_common=(-t2 -c4 -d"$duration" --latency -H "Host: localhost:$port")
read -r health_rps health_p99 < <(wrk "${wrk_common[@]}" "http://127.0.0.1:$port/healthz" | wrk_figures)
read -r routes_rps routes_p99 < <(wrk "${wrk_common[@]}" -H "Cookie: $cookie" \
  "http://127.0.0.1:$port/api/agent/routes" | wrk_figures)

# ---- (d): idle resident memory ----------------------------------------------
# A fresh service, a few requests, then two idle seconds.
stop_serve
start_serve
for i in 1 2 3 4 5; do healthy "$port" || true; done
http "$port" GET / >/dev/null
sleep 2
rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$serve_pid/status")
stop_serve

# ---- (c): exec to ready ------------------------------------------------------
: >"$work/ready"
for ((i = 0; i < starts; i++)); do
  start_serve
  echo "$ready_ns" >>"$work/ready"
  stop_serve
done
ready_median=$(percentile 50 <"$work/ready")
ready_p90=$(percentile 90 <"$work/ready")

# ---- table ------------------------------------------------------------------
verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi; }
rss_mib=$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')
med_ms=$(awk -v n="$ready_median" 'BEGIN { printf "%.1f", n / 1e6 }')
p90_ms=$(awk -v n="$ready_p90" 'BEGIN { printf "%.1f", n / 1e6 }')

echo
echo "tolv-client serve, loopback, wrk 2 threads 4 connections $duration"
printf '%-38s %14s %12s %s\n' measure value goal verdict
printf '%-38s %14s %12s %s\n' "GET /healthz requests/s" "$health_rps" ">= 30000" \
  "$(verdict "$health_rps >= 30000")"
printf '%-38s %11s ms %12s %s\n' "GET /healthz p99" "$health_p99" "< 2 ms" \
  "$(verdict "$health_p99 < 2")"
printf '%-38s %14s %12s %s\n' "GET /api/agent/routes requests/s" "$routes_rps" ">= 30000" \
  "$(verdict "$routes_rps >= 30000")"
printf '%-38s %11s ms %12s %s\n' "GET /api/agent/routes p99" "$routes_p99" "< 2 ms" \
  "$(verdict "$routes_p99 < 2")"
printf '%-38s %11s ms %12s %s\n' "exec to ready, median of $starts" "$med_ms" "< 50 ms" \
  "$(verdict "$med_ms < 50")"
printf '%-38s %11s ms %12s %s\n' "exec to ready, p90 of $starts" "$p90_ms" "< 50 ms" \
  "$(verdict "$p90_ms < 50")"
printf '%-38s %10s MiB %12s %s\n' "idle resident memory" "$rss_mib" "< 15 MiB" \
  "$(verdict "$rss_mib < 15")"
