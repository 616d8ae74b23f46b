#!/usr/bin/env bash
# The host-tools endpoint: tools/call run_command {"command":"true"} over a
# kept-alive loopback connection against the floor of the same run (the
# median 401 round trip on the endpoint plus the median posix_spawn-and-wait
# of /bin/sh -c true), goal ratio <= 1.5; and tools/list requests per
# second with eight background jobs running, goal within 10 % of idle,
# beside the same count next to eight plain processes of the jobs' command
# (the share of the machine's load alone) and the context switches per
# request on each side.
#
#   bench/hosttools/run.sh [hosttools_bench]
#
# Environment: BENCH_ROUNDS (round trips per side, default 200).
set -euo pipefail
bench=${1:-build/bench/bench/hosttools/hosttools_bench}
[ -x "$bench" ] || { echo "run.sh: $bench is not built" >&2; exit 1; }
exec timeout 300 "$bench"
