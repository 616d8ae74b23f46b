#!/usr/bin/env bash
# The managed proxy core against its floors, with the stand-in core.
#
#   bench/proxy/core.sh CORE_BENCH_HELPER PROXY_STORE FAKE_CORE
#
# (a) Control API: the median latency of API GET /configs through our client
#     against a bare C++ loop of connect, write and read on the same socket
#     (curl --unix-socket is reported too, but pays a process start per
#     request). Goal: at most 1.3x the floor.
# (b) Start from a stopped core to ready against the core's own time from
#     exec to its first API answer, on a one-node store. Goal: at most the
#     floor + 150 ms. The 3,000-node figure is reported beside it with the
#     two steps the floor does not have (the configuration test and building
#     and binding the configuration).
# (c) BindingMatches plus RunningStage per monitor tick on an unchanged
#     3,000-node config.yaml, against sha256sum of the file. Goal: at most
#     1.5x, because the cached reader must not parse again.
set -euo pipefail

helper_src=$(realpath "${1:?usage: core.sh CORE_BENCH_HELPER PROXY_STORE FAKE_CORE}")
store=$(realpath "${2:?}")
core=$(realpath "${3:?}")
work=$(mktemp -d)
helper="$work/bin/core_bench_helper"
cleanup() {
  [ -x "$helper" ] && "$helper" stop "$work/C" >/dev/null 2>&1 || true
  [ -x "$helper" ] && "$helper" stop "$work/C1" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin"
cp "$helper_src" "$helper"
cp "$core" "$work/bin/mihomo"

python3 - "$work/nodes.yaml" <<'PY'
import sys
out = ["proxies:"]
for i in range(3000):
    out.append(f"  - {{name: n{i:04d}, type: socks5, server: 198.51.{100 + i // 250}.{i % 250 + 1}, port: {20000 + i}}}")
open(sys.argv[1], "w").write("\n".join(out) + "\n")
PY
head -2 "$work/nodes.yaml" >"$work/one.yaml"
# A store of the nodes in the file, the first selected, on a free port.
make_store() {
  local dir=$1 nodes=$2 first port
  mkdir -p "$dir"
  "$store" --config "$dir" import bench 0 <"$nodes" >/dev/null
  first=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["sources"][0]["nodes"][0]["id"])' "$dir/proxy/sources.json")
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  python3 - "$dir/proxy/sources.json" "$port" <<'PY'
import json, sys
s = json.load(open(sys.argv[1])); s["port"] = int(sys.argv[2]); s["auto_port"] = False
json.dump(s, open(sys.argv[1], "w"), indent=2)
PY
  "$store" --config "$dir" route-hops "[{\"node_id\":\"$first\"}]" >/dev/null
  "$store" --config "$dir" apply-record >/dev/null
}
make_store "$work/C1" "$work/one.yaml"
make_store "$work/C" "$work/nodes.yaml"

# (b) on a one-node store, then the 3,000-node core stays up for (a) and (c).
read -r start_ns floor_ns < <("$helper" start "$work/C1" 5)
"$helper" stop "$work/C1" >/dev/null
read -r big_start_ns big_floor_ns < <("$helper" start "$work/C" 3)
read -r validate_ns build_ns < <("$helper" parts "$work/C")
socket=$(ls "$work/C/run/proxy.sock")
read -r api_ns bare_ns < <("$helper" api "$socket" 300)
curl_ns=()
for _ in $(seq 1 21); do
  t0=$(date +%s%N)
  curl -s --unix-socket "$socket" http://x/configs >/dev/null
  curl_ns+=($(( $(date +%s%N) - t0 )))
done
curl_med=$(printf '%s\n' "${curl_ns[@]}" | sort -n | sed -n 11p)
tick_ns=$("$helper" tick "$work/C" 50)
sha_ns=()
for _ in $(seq 1 21); do
  t0=$(date +%s%N)
  sha256sum "$work/C/proxy/config.yaml" >/dev/null
  sha_ns+=($(( $(date +%s%N) - t0 )))
done
sha_med=$(printf '%s\n' "${sha_ns[@]}" | sort -n | sed -n 11p)
size=$(stat -c %s "$work/C/proxy/config.yaml")

python3 - "$api_ns" "$bare_ns" "$curl_med" "$start_ns" "$floor_ns" "$tick_ns" "$sha_med" "$size" \
  "$validate_ns" "$build_ns" "$big_start_ns" "$big_floor_ns" <<'PY'
import sys
api, bare, curl, start, floor, tick, sha, size, validate, build, big, big_floor = map(int, sys.argv[1:])
print(f"proxy core (a) API GET /configs: ours {api/1e3:.0f} us, bare socket loop {bare/1e3:.0f} us "
      f"(ratio {api/bare:.2f}x, goal <= 1.3x); curl --unix-socket {curl/1e3:.0f} us")
print(f"proxy core (b) Start to ready, one node: {start/1e6:.1f} ms, core's first answer {floor/1e6:.1f} ms "
      f"(+{(start-floor)/1e6:.1f} ms, goal <= +150 ms)")
print(f"proxy core (b) the same with 3,000 nodes: {big/1e6:.1f} ms against {big_floor/1e6:.1f} ms; of it the "
      f"configuration test {validate/1e6:.1f} ms and building and binding the configuration {build/1e6:.1f} ms")
print(f"proxy core (c) binding + readiness per tick on {size/1e6:.1f} MB config.yaml: {tick/1e6:.2f} ms, "
      f"sha256sum {sha/1e6:.2f} ms (ratio {tick/sha:.2f}x, goal <= 1.5x)")
PY
