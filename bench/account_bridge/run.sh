#!/usr/bin/env bash
# An account link's loopback bridge against socat, side by side in one run
# on the same machine and the same sink (a Unix socket server that answers
# "HTTP/1.1 200 OK" and then discards or echoes):
#   A: tolv-netlab bridge <sink>, with the bearer header;
#   B: socat TCP-LISTEN:<port>,bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:<sink>;
#   and the sink directly, the floor of the latency.
# Figures: bulk throughput (BENCH_MIB MiB up), the added round trip of a
# 1-byte ping-pong over an established connection (median of BENCH_ROUNDS
# rounds minus the direct path's median), and connection set-ups per second
# (connect, head, 200 answer, close) from BENCH_CLIENTS clients at once, with
# the sink's own rate as the floor. Goals: throughput >= 1.0x socat's, added
# latency <= 1.1x socat's, set-up rate >= 1.5x socat's.
#
# The round trips and set-ups are taken in BENCH_PASSES passes, each pass
# measuring the direct path, the bridge and socat right after one another
# with a share of the rounds, so that a shared machine's changing load meets
# all three alike; a ratio is the median of the passes' ratios, and every
# pass's raw figures are printed. Build tolv-netlab without sanitizers
# (a Release build) for figures worth comparing.
#
#   bench/account_bridge/run.sh [tolv-netlab]
#
# Environment: BENCH_MIB (default 2048), BENCH_ROUNDS (default 20000),
# BENCH_SETUPS (default 4000), BENCH_CLIENTS (default 4), BENCH_PASSES
# (default 5). Everything runs in a temporary directory that is removed on
# the way out.
set -euo pipefail

netlab=${1:-build/test/tests/tools/netlab/tolv-netlab}
mib=${BENCH_MIB:-2048}
rounds=${BENCH_ROUNDS:-20000}
setups=${BENCH_SETUPS:-4000}
clients=${BENCH_CLIENTS:-4}
passes=${BENCH_PASSES:-5}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib/scratch.sh
. "$here/../lib/scratch.sh"
require_tools socat python3
[ -x "$netlab" ] || { echo "run.sh: $netlab is not built" >&2; exit 1; }
bench_scratch

sink="$work/sink.sock"
python3 "$here/sink_client.py" sink "$sink" & pids+=($!)
for _ in $(seq 50); do [ -S "$sink" ] && break; sleep 0.1; done

mkfifo "$work/in"
"$netlab" bridge "$sink" <"$work/in" >"$work/bridge.out" & pids+=($!)
exec 3>"$work/in"
for _ in $(seq 50); do [ -s "$work/bridge.out" ] && break; sleep 0.1; done
read -r bridge_addr token <"$work/bridge.out"
auth="Proxy-Authorization: Bearer $token"

port=$(free_loopback_port)
socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$sink" & pids+=($!)
for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1',$port)).close()" 2>/dev/null && break; sleep 0.1; done

client() { python3 "$here/sink_client.py" "$@"; }
# setups ADDR HEAD COUNT: set-ups per second of $clients clients running at
# once.
setups() {
  local start end i running=() each=$(($3 / clients))
  start=$(date +%s.%N)
  for i in $(seq "$clients"); do
    client setup "$1" "$each" "$2" >/dev/null &
    running+=($!)
  done
  wait "${running[@]}"
  end=$(date +%s.%N)
  python3 -c "import sys; print('%.1f' % ($((each * clients)) / (float(sys.argv[2]) - float(sys.argv[1]))))" \
    "$start" "$end"
}
bulk_a=$(client bulk "$bridge_addr" "$mib" "$auth")
bulk_b=$(client bulk "127.0.0.1:$port" "$mib" "")
figures=()
for _ in $(seq "$passes"); do
  figures+=("$(client pingpong "unix:$sink" $((rounds / passes)) "")"
            "$(client pingpong "$bridge_addr" $((rounds / passes)) "$auth")"
            "$(client pingpong "127.0.0.1:$port" $((rounds / passes)) "")"
            "$(setups "unix:$sink" "" $((setups / passes)))"
            "$(setups "$bridge_addr" "$auth" $((setups / passes)))"
            "$(setups "127.0.0.1:$port" "" $((setups / passes)))")
done
exec 3>&-

python3 - "$bulk_a" "$bulk_b" "${figures[@]}" <<'PY'
import statistics
import sys
bulk_a, bulk_b = map(float, sys.argv[1:3])
rest = list(map(float, sys.argv[3:]))
passes = [rest[i:i + 6] for i in range(0, len(rest), 6)]
print("bulk MiB/s: bridge %.1f socat %.1f ratio %.2f (goal >= 1.0)" % (bulk_a, bulk_b, bulk_a / bulk_b))
added, rates = [], []
for n, (direct, rtt_a, rtt_b, setup_direct, setup_a, setup_b) in enumerate(passes, 1):
    added_a, added_b = max(rtt_a - direct, 0.001), max(rtt_b - direct, 0.001)
    added.append(added_a / added_b)
    rates.append(setup_a / setup_b)
    print("pass %d: round trip us direct %.1f bridge %.1f socat %.1f (added ratio %.2f); "
          "set-ups/s sink alone %.1f bridge %.1f socat %.1f (ratio %.2f)"
          % (n, direct, rtt_a, rtt_b, added[-1], setup_direct, setup_a, setup_b, rates[-1]))
print("round trip: added ratio %.2f, median of %d passes (goal <= 1.1)"
      % (statistics.median(added), len(added)))
print("set-ups/s: ratio %.2f, median of %d passes (goal >= 1.5)"
      % (statistics.median(rates), len(rates)))
PY
