#!/usr/bin/env bash
# The workbench page's first paint and time to interactive, the full-mode
# page beside the client-only page in the same run, and the full-mode
# page's script and style bytes (see page.py).
#
#   bench/web/page.sh [tolv-client] [tolv-fullmode-harness]
#
# Environment: BENCH_RUNS (rounds per page, default 10). Runs on the cores
# kept for benchmarks (11-14) when taskset is there; everything runs in a
# temporary folder that is removed on the way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
client=${1:-build/bench/cmd/tolv-client/tolv-client}
harness=${2:-build/bench/tests/fixtures/fullmode_harness/tolv-fullmode-harness}
for p in "$client" "$harness"; do
  [[ -x $p ]] || { echo "page bench: $p is not built" >&2; exit 1; }
done
[[ -x /usr/bin/chromium ]] || { echo "page bench: skipped (/usr/bin/chromium is not installed)"; exit 0; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c 11-14)
exec "${pin[@]}" python3 "$here/page.py" "$client" "$harness"
