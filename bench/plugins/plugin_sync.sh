#!/usr/bin/env bash
# Report only: one plugin sync pass over 20 local plugins that the remote
# workbench already holds unchanged (each packed for its digest, the remote
# list read from a loopback stand-in) against ArchivePlugin of the same
# folders alone; median of five rounds and the ratio.
#
#   bench/plugins/plugin_sync.sh [plugin_sync_bench]
set -euo pipefail
bench=${1:-build/bench/bench/plugins/plugin_sync_bench}
[ -x "$bench" ] || { echo "plugin_sync.sh: $bench is not built" >&2; exit 1; }
exec timeout 300 "$bench"
