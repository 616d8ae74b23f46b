#!/usr/bin/env bash
# Two builds of `tolv-client serve` side by side on loopback: wrk on /healthz
# and on the session-guarded route list, 4 and 64 kept-alive connections,
# runs interleaved, and the ratio new/old of requests per second.
#
#   bench/service/compare.sh OLD-tolv-client NEW-tolv-client
#
# Each build runs in its own temporary HOME and configuration directory,
# removed on the way out.
set -euo pipefail

old=$1
new=$2
duration=${BENCH_DURATION:-5s}
rounds=${BENCH_ROUNDS:-3}
. "$(dirname "$0")/../lib/serve.sh"
command -v wrk >/dev/null || { echo "compare: wrk is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-compare-XXXXXX")
# start runs in a subshell (its output is read), so each server's process id
# is kept in a file of its folder rather than in a variable of this shell.
cleanup() {
  local f p
  for f in "$work"/*/pid; do
    [ -f "$f" ] || continue
    p=$(cat "$f")
    kill -TERM "$p" 2>/dev/null || true
    while kill -0 "$p" 2>/dev/null; do sleep 0.05; done
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts one build; prints "port cookie".
start() {
  local name=$1 bin=$2 dir="$work/$1" control port cookie i
  mkdir -m 0700 -p "$dir/home"
  env -i "HOME=$dir/home" "TOLV_CONFIG=$dir/cfg/config.json" LANG=C PATH=/usr/bin:/bin \
    "$bin" serve >/dev/null 2>"$dir/serve.err" &
  echo $! >"$dir/pid"
  control="$dir/cfg/control.json"
  for i in $(seq 1 400); do
    [ -s "$control" ] && break
    sleep 0.05
  done
  sleep 0.2
  port=$(record_field "$control" port)
  cookie=$(open_session "$control") || { echo "compare: $name: no session" >&2; exit 1; }
  echo "$port $cookie"
}

rps() {
  local port=$1 conns=$2 path=$3 cookie=$4
  wrk -t 2 -c "$conns" -d "$duration" -H "Host: localhost:$port" -H "Cookie: $cookie" \
    "http://127.0.0.1:$port$path" | awk '/Requests\/sec/ { print $2 }'
}

read -r old_port old_cookie < <(start old "$old")
read -r new_port new_cookie < <(start new "$new")

printf '%-20s %6s %12s %12s %8s\n' route conns old_rps new_rps new/old
for path in /healthz /api/agent/routes; do
  for conns in 4 64; do
    o_sum=0 n_sum=0
    for r in $(seq 1 "$rounds"); do
      o=$(rps "$old_port" "$conns" "$path" "$old_cookie")
      n=$(rps "$new_port" "$conns" "$path" "$new_cookie")
      o_sum=$(awk -v a="$o_sum" -v b="$o" 'BEGIN { print a + b }')
      n_sum=$(awk -v a="$n_sum" -v b="$n" 'BEGIN { print a + b }')
    done
    awk -v p="$path" -v c="$conns" -v o="$o_sum" -v n="$n_sum" -v r="$rounds" \
      'BEGIN { printf "%-20s %6d %12.0f %12.0f %8.2f\n", p, c, o / r, n / r, n / o }'
  done
done
