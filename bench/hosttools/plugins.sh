#!/usr/bin/env bash
# Plugin servers through the host-tools endpoint: the fixture's echo tool
# against a direct stdio call plus a refused round trip (goal ratio <= 1.5),
# and the recovery of a killed server against the fixture's own start
# (goal <= floor x 1.3 + 20 ms).
#
#   bench/hosttools/plugins.sh [plugin_servers_bench]
#
# Environment: BENCH_ROUNDS (round trips per side, default 200).
set -euo pipefail
bench=${1:-build/bench/bench/hosttools/plugin_servers_bench}
[ -x "$bench" ] || { echo "plugins.sh: $bench is not built" >&2; exit 1; }
exec timeout 300 "$bench" "$(dirname "$0")/../../tests/fixtures/mcp_plugin/server.py"
