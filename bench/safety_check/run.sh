#!/usr/bin/env bash
# A good safety check of the full-mode service (POST /api/safety/check to
# the end of its job, through tolv-fullmode-harness on the stand-in guest)
# against the same work done directly in the same run: the three guest
# probe runs over ssh, the two /audit requests straight to the fake browser
# controller, and the host exit probe through the fake core with
# tolv-netprobe. Medians of five runs each and their ratio; goal <= 1.5.
#
#   bench/safety_check/run.sh [safety_check_bench [HARNESS [NETPROBE]]]
#
# Needs root (the stand-in guest's namespaces).
set -euo pipefail
bench=${1:-build/bench/bench/safety_check/safety_check_bench}
[ -x "$bench" ] || { echo "run.sh: $bench is not built" >&2; exit 1; }
shift || true
exec timeout 900 "$bench" "$@"
