#!/usr/bin/env bash
# Plugin drafts and the reverse plugin bridge against their references, one
# section each:
#   snapshot: snapshotDraft of a 500-file, 40 MiB draft through the local
#             guest runner (the real fetch script, one tar stream), then
#             draftTree; the reference is `tar -cf - . | tar -xf -` into a
#             fresh folder plus sha256sum of every file. Median of the
#             rounds (BENCH_ROUNDS, 5); goal: at most 1.3 times the reference.
#   bridge:   2,000 sequential tools/call round trips through the upgraded
#             bridge on loopback to an in-process echo client, against 2,000
#             round trips of newline JSON over a plain loopback TCP socket
#             between the same threads; goal ratio per call <= 1.5.
#
#   bench/plugins/drafts_bridge.sh [bench folder] [section ...]
#
# It builds nothing: give it the folder of a release build's plugin benches
# (make bench passes its own). Without sections every section runs.
# Everything runs in a temporary folder removed on the way out.
set -euo pipefail
dir=${1:-build/bench/bench/plugins}
shift || true
rounds=${BENCH_ROUNDS:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-drafts-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

need() {
  [ -x "$1" ] || { echo "drafts_bridge.sh: $1 is not built; build the bench first" >&2; exit 1; }
}

section_snapshot() {
  need "$dir/drafts_bench"
  local line ratio
  line=$("$dir/drafts_bench" "$work/snapshot" "$rounds")
  echo "$line"
  ratio=$(sed -n 's/.*ratio \([0-9.]*\).*/\1/p' <<<"$line")
  if awk -v r="$ratio" 'BEGIN { exit !(r > 1.3) }'; then
    echo "drafts bench: the snapshot took ${ratio}x the reference (goal 1.3x)" >&2
  fi
}

section_bridge() {
  need "$dir/drafts_bridge_bench"
  timeout 300 "$dir/drafts_bridge_bench" bridge
}

sections=("$@")
[ ${#sections[@]} -gt 0 ] || sections=(snapshot bridge)
for s in "${sections[@]}"; do
  "section_$s"
done
