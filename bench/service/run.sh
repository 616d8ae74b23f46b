#!/usr/bin/env bash
# Service benchmarks of `tolv-client serve` on loopback: throughput and tail
# latency of /healthz and of a session-guarded JSON route under wrk, the
# time from exec to ready, and the resident memory of an idle service; then
# the same side by side with two reference servers (a minimal Go net/http
# server, bench/service/goref, and nginx with one worker) in rounds of
# interleaved runs at 4, 64 and 256 connections (BENCH_ROUNDS, 3): requests/s
# and their ratios, CPU time per request, exec to ready with a fresh cache
# and a warm one, and idle resident memory after the load; each goal is
# judged on the median of its per-round (per-start for exec to ready)
# ratios.
#
# Servers and clients run on cores of their own: every server on the same
# two (BENCH_SERVER_CPUS, by default the fourth and third last cores of the
# machine), Go with GOMAXPROCS set to their number, serve and nginx with
# their defaults; wrk and the start poller on two others (BENCH_CLIENT_CPUS,
# the last two). A machine with fewer than four cores runs unpinned, with a
# note.
#
# Exec to ready is timed by bench/service/exec_ready.c (built here with cc):
# from just before exec to the first 200 answer of GET /healthz, polling
# every 20 us. A fresh cache is an empty user cache folder ($HOME/.cache)
# before the start; a warm one is what the previous start left.
#
# scripts/install-bench-deps installs Go and nginx (make bench runs it);
# without them the side-by-side part is skipped with a note.
#
#   bench/service/run.sh [PATH-TO-RELEASE-tolv-client [PATH-TO-bench_events]]
#
# The event append goal (an event recorded through the store against its
# floor, an O_APPEND write under an OFD lock, measured in the same run) comes
# from bench_events' BM_RecordEach, by default the one of the same build;
# without it that goal is skipped with a note.
#
# It builds nothing of the project: give it a release build (make bench
# passes its own). Everything runs in a temporary HOME and configuration
# directory that is removed on the way out; every loop and every wait is
# bounded.
set -euo pipefail

client=${1:-build/bench/cmd/tolv-client/tolv-client}
events_bench=${2:-$(dirname "$client")/../../bench/bench_events}
duration=${BENCH_DURATION:-10s}
starts=${BENCH_STARTS:-20}
rounds=${BENCH_ROUNDS:-3}

if [ ! -x "$client" ]; then
  echo "service bench: no tolv-client at $client (build a release first)" >&2
  exit 1
fi
client=$(cd "$(dirname "$client")" && pwd)/$(basename "$client")
if ! command -v wrk >/dev/null; then
  echo "service bench: wrk is missing (scripts/install-deps installs it)" >&2
  exit 1
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The cores of the servers and of the clients.
ncpu=$(nproc)
server_cpus=${BENCH_SERVER_CPUS:-}
client_cpus=${BENCH_CLIENT_CPUS:-}
if [ -z "$server_cpus" ] && [ "$ncpu" -ge 4 ]; then server_cpus="$((ncpu - 4)),$((ncpu - 3))"; fi
if [ -z "$client_cpus" ] && [ "$ncpu" -ge 4 ]; then client_cpus="$((ncpu - 2)),$((ncpu - 1))"; fi
server_pin=()
client_pin=()
server_cores=$ncpu
client_cores=2
if [ -n "$server_cpus" ] && [ -n "$client_cpus" ]; then
  server_pin=(taskset -c "$server_cpus")
  client_pin=(taskset -c "$client_cpus")
  server_cores=$("${server_pin[@]}" nproc)
  client_cores=$("${client_pin[@]}" nproc)
  echo "service bench: servers on cores $server_cpus, wrk and the start poller on $client_cpus"
else
  echo "service bench: fewer than four cores, servers and clients unpinned"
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

. "$(dirname "$0")/../lib/serve.sh"

now_ns() { date +%s%N; }

if ! command -v cc >/dev/null; then
  echo "service bench: cc is missing (it builds the start poller)" >&2
  exit 1
fi
cc -O2 -o "$work/exec_ready" "$here/exec_ready.c"

# The port in control.json, or nothing while it is not there.
control_port() { record_field "$control" port; }

# Starts serve on the server cores in the background and waits (at most
# 20 s) until control.json exists and /healthz answers. Sets serve_pid and
# port. It times nothing: exec to ready is exec_ready's.
start_serve() {
  local t0 deadline
  t0=$(now_ns)
  "${run_env[@]}" "${server_pin[@]}" "$client" serve >/dev/null 2>"$work/serve.err" &
  serve_pid=$!
  deadline=$((t0 + 20000000000))
  port=""
  while :; do
    if port=$(control_port) && healthy "$port"; then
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

# One start of serve timed by exec_ready (nanoseconds from exec to ready),
# with a fresh cache (cold) or the one the last start left (warm).
ready_serve() {
  [ "$1" = cold ] && rm -rf "$work/home/.cache"
  "${client_pin[@]}" "${run_env[@]}" "$work/exec_ready" ${server_cpus:+--cpus "$server_cpus"} \
    --control "$control" --host-port -- "$client" serve 2>>"$work/serve.err"
}

# ---- (a), (b): throughput and latency --------------------------------------
start_serve
cookie=$(open_session "$control") || { echo "service bench: no session" >&2; exit 1; }
routes=$(http "$port" GET /api/agent/routes "Cookie: $cookie\r\n")
[[ $routes == "HTTP/1.1 200"* ]] || { echo "service bench: route list refused: $routes" >&2; exit 1; }

wrk_common=(-t2 -c4 -d"$duration" --latency -H "Host: localhost:$port")
read -r health_rps health_p99 < <("${client_pin[@]}" wrk "${wrk_common[@]}" \
  "http://127.0.0.1:$port/healthz" | wrk_figures)
read -r routes_rps routes_p99 < <("${client_pin[@]}" wrk "${wrk_common[@]}" -H "Cookie: $cookie" \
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
# Each start with a fresh cache, then one with the cache it left.
: >"$work/ready.cold"
: >"$work/ready.warm"
for ((i = 0; i < starts; i++)); do
  ready_serve cold >>"$work/ready.cold"
  ready_serve warm >>"$work/ready.warm"
done
cold_median=$(percentile 50 <"$work/ready.cold")
ready_median=$(percentile 50 <"$work/ready.warm")
ready_p90=$(percentile 90 <"$work/ready.warm")

# ---- table ------------------------------------------------------------------
verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi; }
rss_mib=$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')
med_ms=$(awk -v n="$ready_median" 'BEGIN { printf "%.2f", n / 1e6 }')
p90_ms=$(awk -v n="$ready_p90" 'BEGIN { printf "%.2f", n / 1e6 }')
cold_ms=$(awk -v n="$cold_median" 'BEGIN { printf "%.2f", n / 1e6 }')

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
printf '%-38s %11s ms %12s %s\n' "exec to ready fresh cache, median $starts" "$cold_ms" "< 50 ms" \
  "$(verdict "$cold_ms < 50")"
printf '%-38s %11s ms %12s %s\n' "exec to ready warm cache, median $starts" "$med_ms" "< 50 ms" \
  "$(verdict "$med_ms < 50")"
printf '%-38s %11s ms %12s %s\n' "exec to ready warm cache, p90 of $starts" "$p90_ms" "< 50 ms" \
  "$(verdict "$p90_ms < 50")"
printf '%-38s %10s MiB %12s %s\n' "idle resident memory" "$rss_mib" "< 15 MiB" \
  "$(verdict "$rss_mib < 15")"

# ---- side by side with Go net/http and nginx ---------------------------------
if ! command -v go >/dev/null || ! command -v nginx >/dev/null; then
  echo
  echo "side by side: skipped, go or nginx is missing (scripts/install-bench-deps installs them)"
  exit 0
fi
clk_tck=$(getconf CLK_TCK)
ref_pids=()
ref_cleanup() {
  local p
  for p in "${ref_pids[@]+"${ref_pids[@]}"}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${ref_pids[@]+"${ref_pids[@]}"}"; do wait "$p" 2>/dev/null || true; done
  cleanup
}
trap ref_cleanup EXIT

# utime+stime of the processes, in clock ticks.
cpu_ticks() {
  local sum=0 p
  for p in "$@"; do
    # Fields after the command name, which is in parentheses and may hold spaces.
    local rest
    rest=$(sed 's/^.*) //' "/proc/$p/stat")
    sum=$((sum + $(awk '{ print $12 + $13 }' <<<"$rest")))
  done
  echo "$sum"
}
rss_of() {
  local sum=0 p
  for p in "$@"; do sum=$((sum + $(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status"))); done
  echo "$sum"
}
# A free loopback port (nothing answers on it).
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}
# Waits (at most 20 s) until GET /healthz answers on the port (for starts
# that are not timed).
wait_healthy() {
  local deadline=$(($(now_ns) + 20000000000))
  until healthy "$1"; do
    [ "$(now_ns)" -lt "$deadline" ] || return 1
    sleep 0.001
  done
}

# The references serve serve's own reply bodies.
start_serve
cookie=$(open_session "$control") || { echo "side by side: no session" >&2; exit 1; }
mkdir -p "$work/ref"
# The bodies: everything after the blank line that ends the head.
http "$port" GET /healthz | sed '1,/^\r$/d' >"$work/ref/healthz.json"
http "$port" GET /api/agent/routes "Cookie: $cookie\r\n" | sed '1,/^\r$/d' >"$work/ref/routes.json"
serve_port=$port

# Go.
echo "side by side: building the Go reference server"
(cd "$here/goref" && GO111MODULE=off go build -o "$work/ref/goref" main.go)
go_cmd=("$work/ref/goref" -healthz "$work/ref/healthz.json" -routes "$work/ref/routes.json"
  -cookie "$cookie")
start_go() {
  GOMAXPROCS=$server_cores "${server_pin[@]}" "${go_cmd[@]}" >"$work/ref/go.port" 2>"$work/ref/go.err" &
  go_pid=$!
  ref_pids+=("$go_pid")
  local i
  for ((i = 0; i < 20000; i++)); do
    [ -s "$work/ref/go.port" ] && break
    sleep 0.001
  done
  go_port=$(<"$work/ref/go.port")
  wait_healthy "$go_port" || { echo "side by side: Go not ready: $(cat "$work/ref/go.err")" >&2; return 1; }
}
stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local keep=() p
  for p in "${ref_pids[@]+"${ref_pids[@]}"}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  ref_pids=("${keep[@]+"${keep[@]}"}")
}

# nginx with one worker, in its own prefix directory.
nginx_port=$(free_port)
mkdir -p "$work/ref/nginx/tmp"
{
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<CONF
worker_processes 1;
daemon off;
pid $work/ref/nginx/nginx.pid;
error_log $work/ref/nginx/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/ref/nginx/tmp/body;
  proxy_temp_path $work/ref/nginx/tmp/proxy;
  fastcgi_temp_path $work/ref/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/ref/nginx/tmp/uwsgi;
  scgi_temp_path $work/ref/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /healthz { default_type application/json; return 200 '$(<"$work/ref/healthz.json")'; }
    location = /api/agent/routes { default_type application/json; alias $work/ref/routes.json; }
  }
}
CONF
} >"$work/ref/nginx/nginx.conf"
nginx_cmd=(nginx -p "$work/ref/nginx" -c "$work/ref/nginx/nginx.conf" -e "$work/ref/nginx/error.log")
start_nginx() {
  "${server_pin[@]}" "${nginx_cmd[@]}" &
  nginx_pid=$!
  ref_pids+=("$nginx_pid")
  wait_healthy "$nginx_port" || { echo "side by side: nginx not ready: $(cat "$work/ref/nginx/error.log")" >&2; return 1; }
  nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
}

start_go
start_nginx

# One wrk run: sets run_rps and run_cpu_us (CPU of the given processes per
# request). host is the Host header to send (empty: wrk's own); serve
# refuses any but its origin's, and a run of refusals measures nothing.
run_wrk() {
  local conns=$1 url=$2 host=$3 hdr=$4
  shift 4
  # One wrk thread per client core; unpinned, two and four from 64 on.
  local threads=$client_cores before after out requests
  [ ${#client_pin[@]} -eq 0 ] && [ "$conns" -ge 64 ] && threads=4
  local headers=()
  [ -n "$host" ] && headers+=(-H "Host: $host")
  [ -n "$hdr" ] && headers+=(-H "$hdr")
  before=$(cpu_ticks "$@")
  out=$("${client_pin[@]}" wrk -t"$threads" -c"$conns" -d"$duration" \
    "${headers[@]+"${headers[@]}"}" "$url")
  after=$(cpu_ticks "$@")
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  # Only answers of 200 count: wrk reports the others.
  if grep -q "Non-2xx or 3xx responses" <<<"$out"; then
    echo "side by side: $url answered other than 200:" >&2
    grep "Non-2xx" <<<"$out" >&2
    exit 1
  fi
  run_rps=$(awk '/Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out")
  run_cpu_us=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="${requests:-0}" \
    'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "?" }')
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }

echo
# Rounds of interleaved runs; each figure is the median of its rounds'
# ratios, so that a shared machine's load drifting between runs weighs
# little.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "?"; else print v[int((NR + 1) / 2)] }'; }
key() { echo "${1//\//_}.$2"; }
echo "side by side, $rounds rounds of interleaved wrk runs of $duration (serve, Go net/http" \
  "GOMAXPROCS=$server_cores, nginx 1 worker)"
printf '%5s %-20s %5s %10s %10s %10s %8s %8s   %s\n' round route conns serve go nginx \
  serve/go serve/ngx "CPU us/request serve go nginx"
for ((round = 1; round <= rounds; round++)); do
  for conns in 4 64 256; do
    for route in /healthz /api/agent/routes; do
      hdr=""
      [ "$route" = /api/agent/routes ] && hdr="Cookie: $cookie"
      run_wrk "$conns" "http://127.0.0.1:$serve_port$route" "localhost:$serve_port" "${hdr:+$hdr}" \
        "$serve_pid"
      s_rps=$run_rps s_cpu=$run_cpu_us
      run_wrk "$conns" "http://127.0.0.1:$go_port$route" "" "${hdr:+$hdr}" "$go_pid"
      g_rps=$run_rps g_cpu=$run_cpu_us
      run_wrk "$conns" "http://127.0.0.1:$nginx_port$route" "" "" "$nginx_pid" "$nginx_worker"
      n_rps=$run_rps n_cpu=$run_cpu_us
      printf '%5s %-20s %5s %10s %10s %10s %8s %8s   %s %s %s\n' "$round" "$route" "$conns" \
        "$s_rps" "$g_rps" "$n_rps" "$(ratio "$s_rps" "$g_rps")" "$(ratio "$s_rps" "$n_rps")" \
        "$s_cpu" "$g_cpu" "$n_cpu"
      k=$(key "$route" "$conns")
      echo "$(ratio "$s_rps" "$g_rps")" >>"$work/ref/rps.go.$k"
      echo "$(ratio "$s_cpu" "$n_cpu")" >>"$work/ref/cpu.nginx.$k"
    done
  done
done
goals=()
for conns in 4 64 256; do
  for route in /healthz /api/agent/routes; do
    k=$(key "$route" "$conns")
    if [ "$conns" -ge 64 ] || [ "$route" = /healthz ]; then
      m=$(median <"$work/ref/rps.go.$k")
      goals+=("$(printf '%-44s %8s %10s %s' "serve/go $route, $conns connections" "$m" ">= 1.0" \
        "$(verdict "$m >= 1.0")")")
    fi
    if [ "$conns" -lt 64 ]; then
      m=$(median <"$work/ref/cpu.nginx.$k")
      goals+=("$(printf '%-44s %8s %10s %s' "CPU/request serve/nginx $route, $conns conns" "$m" \
        "<= 2.0" "$(verdict "$m <= 2.0")")")
    fi
  done
done

# Idle resident memory after the load.
sleep 2
s_rss=$(rss_of "$serve_pid")
g_rss=$(rss_of "$go_pid")
n_rss=$(rss_of "$nginx_pid" "$nginx_worker")
stop_serve
stop_pid "$go_pid"
stop_pid "$nginx_pid"

# Exec to ready, interleaved: serve with a fresh cache, Go, nginx, serve
# with the cache of its last start, Go again; each serve start against the
# Go start next to it.
rm -f "$control"
: >"$work/ref/ready.cold"
: >"$work/ref/ready.warm"
: >"$work/ref/ready.go"
: >"$work/ref/ready.nginx"
: >"$work/ref/ratio.cold"
: >"$work/ref/ratio.warm"
# Go gets GOMAXPROCS through exec_ready's environment, which it passes on.
ready_go() {
  GOMAXPROCS=$server_cores "${client_pin[@]}" "$work/exec_ready" ${server_cpus:+--cpus "$server_cpus"} \
    --stdout-port -- "${go_cmd[@]}" 2>>"$work/ref/go.err"
}
for ((i = 0; i < starts; i++)); do
  s_cold=$(ready_serve cold)
  g1=$(ready_go)
  "${client_pin[@]}" "$work/exec_ready" ${server_cpus:+--cpus "$server_cpus"} \
    --port "$nginx_port" -- "$(command -v nginx)" "${nginx_cmd[@]:1}" >>"$work/ref/ready.nginx"
  s_warm=$(ready_serve warm)
  g2=$(ready_go)
  echo "$s_cold" >>"$work/ref/ready.cold"
  echo "$s_warm" >>"$work/ref/ready.warm"
  printf '%s\n%s\n' "$g1" "$g2" >>"$work/ref/ready.go"
  ratio "$s_cold" "$g1" >>"$work/ref/ratio.cold"
  echo >>"$work/ref/ratio.cold"
  ratio "$s_warm" "$g2" >>"$work/ref/ratio.warm"
  echo >>"$work/ref/ratio.warm"
done
ms() { awk -v n="$1" 'BEGIN { printf "%.2f", n / 1e6 }'; }
r_c=$(percentile 50 <"$work/ref/ready.cold")
r_w=$(percentile 50 <"$work/ref/ready.warm")
r_g=$(percentile 50 <"$work/ref/ready.go")
r_n=$(percentile 50 <"$work/ref/ready.nginx")
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo
printf '%-44s %10s %10s %10s %8s %8s\n' measure serve go nginx serve/go serve/ngx
printf '%-44s %10s %10s %10s %8s %8s\n' "exec to ready fresh cache, median $starts (ms)" \
  "$(ms "$r_c")" "$(ms "$r_g")" "$(ms "$r_n")" "$(ratio "$r_c" "$r_g")" "$(ratio "$r_c" "$r_n")"
printf '%-44s %10s %10s %10s %8s %8s\n' "exec to ready warm cache, median $starts (ms)" \
  "$(ms "$r_w")" "$(ms "$r_g")" "$(ms "$r_n")" "$(ratio "$r_w" "$r_g")" "$(ratio "$r_w" "$r_n")"
printf '%-44s %10s %10s %10s %8s %8s\n' "idle resident memory after load (MiB)" "$(mib "$s_rss")" \
  "$(mib "$g_rss")" "$(mib "$n_rss")" "$(ratio "$s_rss" "$g_rss")" "$(ratio "$s_rss" "$n_rss")"
echo "exec to ready of each start (ms): serve fresh, serve warm, Go"
paste -d' ' "$work/ref/ready.cold" "$work/ref/ready.warm" <(awk 'NR % 2' "$work/ref/ready.go") |
  awk '{ printf "  %.2f %.2f %.2f\n", $1 / 1e6, $2 / 1e6, $3 / 1e6 }'

r_cold=$(median <"$work/ref/ratio.cold")
r_warm=$(median <"$work/ref/ratio.warm")
goals+=("$(printf '%-44s %8s %10s %s' "exec to ready fresh cache serve/go" "$r_cold" \
  "<= 2.0" "$(verdict "$r_cold <= 2.0")")")
goals+=("$(printf '%-44s %8s %10s %s' "exec to ready warm cache serve/go" "$r_warm" \
  "<= 1.3" "$(verdict "$r_warm <= 1.3")")")
goals+=("$(printf '%-44s %8s %10s %s' "idle resident memory after load serve/go" \
  "$(ratio "$s_rss" "$g_rss")" "<= 1.0" "$(verdict "$(ratio "$s_rss" "$g_rss") <= 1.0")")")
# Event append against its floor: the median of BM_RecordEach's rounds.
if [ -x "$events_bench" ]; then
  x_floor=$("$events_bench" --benchmark_filter='^BM_RecordEach$' --benchmark_repetitions="$rounds" \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/BM_RecordEach_median/ { for (i = 1; i <= NF; i++) if ($i ~ /^x_floor=/) { sub(/^x_floor=/, "", $i); printf "%.2f", $i } }')
  if [ -n "$x_floor" ]; then
    goals+=("$(printf '%-44s %8s %10s %s' "event append / O_APPEND+OFD-lock floor" "$x_floor" \
      "<= 2.0" "$(verdict "$x_floor <= 2.0")")")
  fi
else
  echo "event append: skipped, no bench_events at $events_bench"
fi

echo
printf '%-44s %8s %10s %s\n' "side-by-side goal" ratio goal verdict
printf '%s\n' "${goals[@]}"
