#!/usr/bin/env bash
# Report only: the median latency of GET /api/host-tools of a full-mode
# `tolv serve` with 50 installed host plugins, against GET /healthz of the
# same service, each measured on one kept-alive connection (curl given the
# address BENCH_REQUESTS times), in BENCH_ROUNDS alternating rounds.
#
#   bench/plugins/host_tools_view.sh [tolv]
#
# It builds nothing: give it a release build (make bench passes its own).
# The service runs in a temporary HOME and configuration directory removed
# on the way out; every wait is bounded.
set -euo pipefail

tolv=${1:-build/bench/cmd/tolv/tolv}
requests=${BENCH_REQUESTS:-200}
rounds=${BENCH_ROUNDS:-5}
label="host-tools view bench"

. "$(dirname "$0")/../lib/serve.sh"
need_programs "$label" "$tolv"
tolv=$(abs_path "$tolv")

work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-host-tools-view-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then serve_stop; fi
  rm -rf "$work"
}
trap cleanup EXIT

serve_start "$tolv" "$work" "$label"
password=bench-password-0123
out=$(session_request POST /api/account/create \
  "{\"username\":\"bench\",\"password\":\"$password\",\"confirm_password\":\"$password\"}")
[[ $out == *error* ]] && { echo "$label: account create answered $out" >&2; exit 1; }

for ((i = 1; i <= 50; i++)); do
  name=$(printf 'bench-plugin-%02d' "$i")
  mkdir -p "$work/cfg/plugins/$name"
  printf '{"name":"%s","displayName":"Bench %02d","version":"1.0.%d","description":"A plugin of the bench.","engines":{"tolv":">=0.1.0"},"kind":"host","permissions":[],"contributes":{"mcpServers":[{"id":"s","command":["python3","server.py"]}]}}\n' \
    "$name" "$i" "$i" >"$work/cfg/plugins/$name/plugin.json"
done

view=$(session_request GET /api/host-tools)
listed=$(grep -o '"name":"bench-plugin-[0-9]*"' <<<"$view" | sort -u | wc -l)
if [ "$listed" -ne 50 ]; then
  echo "$label: the view lists $listed of the 50 plugins: ${view:0:300}" >&2
  exit 1
fi

# Prints the median of REQUESTS times (in microseconds) of GET PATH.
median_us() {
  local path=$1 urls=() k times
  for ((k = 0; k < requests; k++)); do urls+=(-o /dev/null "http://localhost:$port$path"); done
  times=$(curl -s -H "Cookie: $cookie" -H "Origin: $origin" --max-time 120 \
    -w '%{http_code} %{time_total}\n' "${urls[@]}")
  if grep -qv '^200 ' <<<"$times"; then
    echo "$label: GET $path answered $(grep -v '^200 ' <<<"$times" | head -1)" >&2
    return 1
  fi
  awk '{ printf "%.0f\n", $2 * 1e6 }' <<<"$times" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

view_all=()
health_all=()
for ((r = 0; r < rounds; r++)); do
  view_all+=("$(median_us /api/host-tools)")
  health_all+=("$(median_us /healthz)")
done
med() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
v=$(med "${view_all[@]}")
h=$(med "${health_all[@]}")
echo "host-tools view (50 plugins): median ${v} us per round (${view_all[*]}); /healthz ${h} us (${health_all[*]}); ratio $(awk -v a="$v" -v b="$h" 'BEGIN { printf "%.1f", a / b }') (report only)"
