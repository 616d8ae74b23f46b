#!/usr/bin/env bash
# Runs each fuzz target for a fixed time and fails on the first crash, leak
# or hang it reports.
#
#   fuzz/run.sh BUILD-DIR SECONDS TARGET...
#
# The seeds are fuzz/corpus/<target>/ (committed, read only here); what a run
# discovers goes to BUILD-DIR/corpus/<target>/ and is used again by the next
# run; a crashing input is kept in BUILD-DIR/artifacts/<target>/.
set -euo pipefail

build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)

# Symbolised reports: any llvm-symbolizer will do.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in "$(command -v llvm-symbolizer || true)" /usr/lib/llvm-*/bin/llvm-symbolizer; do
    if [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH=$s; break; fi
  done
fi

status=0
for target in "$@"; do
  bin="$build/$target"
  [ -x "$bin" ] || { echo "fuzz: $bin is missing" >&2; exit 1; }
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$work" "$artifacts" "$root/fuzz/corpus/$target"
  log="$build/$target.log"
  echo "fuzz: $target for ${seconds}s"
  if "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(awk '/stat::number_of_executed_units:/ { print $2 }' "$log")
    echo "fuzz: $target: ${runs:-?} runs, corpus $(find "$work" -type f | wc -l) files," \
      "$(du -sb "$work" | cut -f1) bytes"
  else
    echo "fuzz: $target FAILED (log: $log, input in $artifacts/)" >&2
    tail -40 "$log" >&2
    status=1
  fi
done
exit $status
