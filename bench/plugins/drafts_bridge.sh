#!/usr/bin/env bash
# Plugin drafts and the reverse plugin bridge against their references.
#
#   bench/plugins/drafts_bridge.sh [drafts_bench]
#
# It builds nothing: give it a release build (make bench passes its own).
# Everything runs in a temporary folder removed on the way out.
set -euo pipefail

drafts_bench=${1:-build/bench/bench/plugins/drafts_bench}
rounds=${BENCH_ROUNDS:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-drafts-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- Snapshot ---------------------------------------------------------------
# snapshotDraft of a 500-file, 40 MiB draft through the local guest runner
# (the real fetch script, one tar stream), then draftTree; the reference is
# `tar -cf - . | tar -xf -` into a fresh folder plus sha256sum of every file.
# Median of the rounds; goal: at most 1.3 times the reference.
if [ ! -x "$drafts_bench" ]; then
  echo "drafts bench: $drafts_bench is missing; build the bench first" >&2
  exit 1
fi
line=$("$drafts_bench" "$work/snapshot" "$rounds")
echo "$line"
ratio=$(sed -n 's/.*ratio \([0-9.]*\).*/\1/p' <<<"$line")
if awk -v r="$ratio" 'BEGIN { exit !(r > 1.3) }'; then
  echo "drafts bench: the snapshot took ${ratio}x the reference (goal 1.3x)" >&2
fi
