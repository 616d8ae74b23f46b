#!/usr/bin/env bash
# Guest media and the maintenance proxy against the reference programs,
# side by side in one run, each figure the median of its runs:
#
#   fresh prepare    the OS image preparation of a 1 GiB image from the local
#                    HTTPS image server (download, flush, SHA-512
#                    verification), 3 runs, against
#                    curl -o F URL && sync F && openssl dgst -sha512 F
#                    with the same CA. Goal: at most 1.15x.
#   resumed prepare  the same after a cut at 512 MiB (the kept partial),
#                    against curl -C - -o F with the same sync and hash.
#                    Goal: at most 1.15x. Every resumed request must ask for
#                    the remainder only.
#   proxy CONNECT    1 GiB over HTTPS from the local TLS image server with
#                    curl, 5 runs each: through the maintenance proxy,
#                    through tinyproxy, and direct. Goals: at least 1.0x
#                    tinyproxy and at least 0.85x direct.
#
# Usage: bench/guestmedia/run.sh GUESTMEDIA_BENCH_HELPER
# curl, openssl and tinyproxy come from scripts/install-bench-deps.
set -euo pipefail

helper=${1:?usage: run.sh GUESTMEDIA_BENCH_HELPER}
for tool in curl openssl tinyproxy python3; do
  command -v "$tool" >/dev/null || { echo "guestmedia: $tool is missing (scripts/install-bench-deps)" >&2; exit 1; }
done
# Every connection here is local and meant to be direct.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

size=$((1024 * 1024 * 1024))
half=$((512 * 1024 * 1024))
host=images.bench
work=$(mktemp -d /var/tmp/guestmedia-bench.XXXXXX)
chmod 700 "$work"

serve_pid="" proxy_pid="" tiny_pid=""
cleanup() {
  { exec 3>&- 4>&-; } 2>/dev/null || true
  [ -n "$tiny_pid" ] && kill "$tiny_pid" 2>/dev/null || true
  for p in $serve_pid $proxy_pid $tiny_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
now_ns() { date +%s%N; }
# The median of the numbers on standard input.
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
wait_for() {
  for _ in $(seq 1 600); do [ -e "$1" ] && return 0; sleep 0.1; done
  echo "guestmedia: $1 never appeared" >&2
  exit 1
}

# The image server and the maintenance proxy run until their input closes.
mkfifo "$work/serve.in" "$work/proxy.in"
"$helper" serve "$work" "$size" <"$work/serve.in" &
serve_pid=$!
exec 3>"$work/serve.in"
wait_for "$work/ready"
port=$(cat "$work/port")
digest=$(cat "$work/digest")
ca="$work/ca.pem"
url="https://$host/image.qcow2"
connect=(--connect-to "$host:443:127.0.0.1:$port")

# The write end of the server's input stays with this script alone.
"$helper" proxy "$work" <"$work/proxy.in" 3>&- &
proxy_pid=$!
exec 4>"$work/proxy.in"
wait_for "$work/proxy-ready"

tiny_port=$(free_port)
cat >"$work/tinyproxy.conf" <<EOF
Port $tiny_port
Listen 127.0.0.1
Timeout 600
MaxClients 16
LogLevel Critical
LogFile "$work/tinyproxy.log"
PidFile "$work/tinyproxy.pid"
EOF
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 3>&- 4>&- &
tiny_pid=$!
for _ in $(seq 1 100); do
  (exec 5<>"/dev/tcp/127.0.0.1/$tiny_port") 2>/dev/null && break
  sleep 0.1
done

# The reference pipeline; F is $1, extra curl options follow.
reference() {
  local f=$1
  shift
  curl -sS --fail --cacert "$ca" "${connect[@]}" "$@" -o "$f" "$url" && sync "$f" &&
    openssl dgst -sha512 -r "$f" | cut -d' ' -f1
}

run_prepare() { # $1 = partial bytes (0 for a fresh preparation)
  local cache="$work/cache"
  rm -rf "$cache"
  local args=("$work" "$cache")
  [ "$1" -gt 0 ] && args+=("$1")
  "$helper" prepare "${args[@]}"
  rm -rf "$cache"
}

run_reference() { # $1 = partial bytes
  local f="$work/reference.qcow2"
  rm -f "$f"
  local opts=()
  if [ "$1" -gt 0 ]; then
    head -c "$1" "$work/image.bin" >"$f"
    opts=(-C -)
  fi
  local t0 t1 sum
  t0=$(now_ns)
  sum=$(reference "$f" "${opts[@]}")
  t1=$(now_ns)
  rm -f "$f"
  if [ "sha512:$sum" != "$digest" ]; then
    echo "guestmedia: the reference download has the wrong digest" >&2
    exit 1
  fi
  echo $((t1 - t0))
}

compare_prepare() { # $1 = label, $2 = partial bytes
  local ours=() refs=()
  for _ in 1 2 3; do
    ours+=("$(run_prepare "$2")")
    refs+=("$(run_reference "$2")")
  done
  local o r
  o=$(printf '%s\n' "${ours[@]}" | median)
  r=$(printf '%s\n' "${refs[@]}" | median)
  awk -v l="$1" -v o="$o" -v r="$r" 'BEGIN {
    printf "%-18s tolv %7.3f s   curl+sync+openssl %7.3f s   ratio %.2fx (goal <= 1.15x)\n",
      l, o / 1e9, r / 1e9, o / r }'
}

echo "guestmedia: 1 GiB image, medians of 3 (proxy: 5)"
compare_prepare "fresh prepare" 0
compare_prepare "resumed prepare" "$half"

proxy_url=$(cat "$work/proxy")

fetch_ns() { # curl options...
  local t0 t1
  t0=$(now_ns)
  curl -sS --fail --cacert "$ca" -o /dev/null "$@"
  t1=$(now_ns)
  echo $((t1 - t0))
}
ours=() tiny=() direct=()
for _ in 1 2 3 4 5; do
  ours+=("$(fetch_ns -x "$proxy_url" "$url")")
  tiny+=("$(fetch_ns -x "http://127.0.0.1:$tiny_port" "https://127.0.0.1:$port/image.qcow2")")
  direct+=("$(fetch_ns "https://127.0.0.1:$port/image.qcow2")")
done
o=$(printf '%s\n' "${ours[@]}" | median)
t=$(printf '%s\n' "${tiny[@]}" | median)
d=$(printf '%s\n' "${direct[@]}" | median)
awk -v o="$o" -v t="$t" -v d="$d" -v s="$size" 'BEGIN {
  mib = s / 1048576
  printf "proxy CONNECT      tolv %7.1f MiB/s   tinyproxy %7.1f MiB/s   direct %7.1f MiB/s\n",
    mib / (o / 1e9), mib / (t / 1e9), mib / (d / 1e9)
  printf "                   vs tinyproxy %.2fx (goal >= 1.0x)   vs direct %.2fx (goal >= 0.85x)\n",
    t / o, d / o }'

# Every resumed request, ours and curl's, asked for the remainder only.
exec 3>&-
wait "$serve_pid" || { echo "guestmedia: the image server failed" >&2; exit 1; }
serve_pid=""
resumed=$(grep -c "range=bytes=$half-" "$work/requests" || true)
other=$(grep -v -c -e "range= " -e "range=bytes=$half-" "$work/requests" || true)
if [ "$resumed" -ne 6 ] || [ "$other" -ne 0 ]; then
  echo "guestmedia: unexpected ranges:" >&2
  cat "$work/requests" >&2
  exit 1
fi
echo "resumed requests   $resumed of 6 asked for bytes=$half- only"

