#!/usr/bin/env bash
# Plugin drafts and the reverse plugin bridge, one section each:
#   bridge: 2,000 sequential tools/call round trips through the upgraded
#           bridge on loopback to an in-process echo client, against 2,000
#           round trips of newline JSON over a plain loopback TCP socket
#           between the same threads; goal ratio per call <= 1.5.
#
#   bench/plugins/drafts_bridge.sh [drafts_bridge_bench] [section ...]
#
# Without sections every section runs. A section is a function below and a
# first argument of drafts_bridge_bench.
set -euo pipefail
bench=${1:-build/bench/bench/plugins/drafts_bridge_bench}
[ -x "$bench" ] || { echo "drafts_bridge.sh: $bench is not built" >&2; exit 1; }
shift || true

section_bridge() { timeout 300 "$bench" bridge; }

sections=("$@")
[ ${#sections[@]} -gt 0 ] || sections=(bridge)
for s in "${sections[@]}"; do
  "section_$s"
done
