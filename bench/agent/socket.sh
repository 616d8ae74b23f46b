#!/usr/bin/env bash
# The agent's WebSocket bridge against a direct client, side by side in one
# run: COUNT text messages of 1 KiB (BENCH_SOCKET_MESSAGES, 100000) to the
# full-mode harness's echo route and back,
#
#   tolv-fullmode-harness agent socket /api/harness/echo   (JSON lines in
#                             from a file, JSON lines out to a file)
#   agent_socket_client       a WebSocket client on internal/foundation/web, one writer
#                             thread and one reader
#
# alternating for BENCH_SOCKET_ROUNDS rounds (default 5); prints the median
# messages per second of each and their ratio. Goal: the bridge at least
# 0.5x the direct client.
#
#   bench/agent/socket.sh [FULLMODE-HARNESS] [SOCKET-CLIENT]
#
# It builds nothing: give it release builds. The service runs in a
# temporary HOME and configuration directory removed on the way out.
set -euo pipefail

harness=${1:-build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness}
client=${2:-build/bench/bench/agent/agent_socket_client}
count=${BENCH_SOCKET_MESSAGES:-100000}
rounds=${BENCH_SOCKET_ROUNDS:-5}
for p in "$harness" "$client"; do
  [ -x "$p" ] || { echo "socket bench: no program at $p (build a release first)" >&2; exit 1; }
done

. "$(dirname "$0")/../lib/serve.sh"

root=$(mktemp -d "${TMPDIR:-/tmp}/tolv-socket-bench-XXXXXX")
pid=""
cleanup() {
  [ -n "$pid" ] && serve_stop
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/data"
SERVE_ENV="TOLV_HARNESS_ECHO_ROUTE=1 XDG_DATA_HOME=$root/data" \
  serve_start "$harness" "$root" "socket bench"

# The bridge's input: the messages, then "close" (the route then closes
# with 1000 and the bridge ends).
python3 - "$count" >"$root/frames.jsonl" <<'PY'
import json, sys
line = json.dumps({"type": "text", "data": "x" * 1024}) + "\n"
sys.stdout.write(line * int(sys.argv[1]))
sys.stdout.write(json.dumps({"type": "text", "data": "close"}) + "\n")
PY

now() { date +%s%N; }

bridge_once() {
  local t0 t1 lines
  t0=$(now)
  env -i "HOME=$root/home" "TOLV_CONFIG=$root/cfg/config.json" "XDG_DATA_HOME=$root/data" \
    LANG=C PATH=/usr/bin:/bin "$harness" agent socket /api/harness/echo \
    <"$root/frames.jsonl" >"$root/bridge.out"
  t1=$(now)
  lines=$(grep -c '"type":"text"' "$root/bridge.out")
  [ "$lines" -eq "$count" ] || { echo "socket bench: bridge echoed $lines of $count" >&2; exit 1; }
  tail -n 1 "$root/bridge.out" | grep -q '"status":"completed"' ||
    { echo "socket bench: bridge did not complete" >&2; exit 1; }
  echo $((count * 1000000000 / (t1 - t0)))
}

direct_once() {
  "$client" "ws://${origin#http://}/api/harness/echo" "$origin" "$cookie" "$count" 1024
}

bridge=()
direct=()
for ((i = 0; i < rounds; i++)); do
  bridge+=("$(bridge_once)")
  direct+=("$(direct_once)")
done

b=$(median "${bridge[@]}")
d=$(median "${direct[@]}")
echo "agent socket bridge: median $b messages/s over $rounds runs of $count"
echo "direct internal/foundation/web client: median $d messages/s"
awk -v b="$b" -v d="$d" 'BEGIN { printf "ratio: %.2f (goal >= 0.50)\n", b / d }'
