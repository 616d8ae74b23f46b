#!/usr/bin/env bash
# plugin.json parse and check: 10,000 manifests of 2 to 6 KiB through
# ParseManifest against python3's json.load of the same files in one
# process, median of five rounds, goal ratio <= 1.0. Then the market read:
# Fetch of a 4 MiB index of 2,000 entries from a loopback HTTPS market
# against curl --cacert and python3's json.load of the same index, goal
# ratio <= 1.3.
#
#   bench/plugins/manifest_market.sh [plugins_bench]
set -euo pipefail
bench=${1:-build/bench/bench/plugins/plugins_bench}
[ -x "$bench" ] || { echo "manifest_market.sh: $bench is not built" >&2; exit 1; }
exec timeout 300 "$bench"
