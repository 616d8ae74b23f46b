#!/usr/bin/env bash
# `tolv-client desktop --json` as the desktop shell runs it, timed with
# hyperfine over BENCH_RUNS runs (default 20):
#   cold  no controller runs (`prepare-update --json` hands the last one over
#         before each run), so desktop starts the detached controller and
#         waits until it answers; goal: median under 400 ms.
#   warm  a controller of this build answers; desktop only asks it for a
#         launch URL; goal: median under 60 ms.
#
#   bench/desktop/run.sh [PATH-TO-RELEASE-tolv-client]
#
# It builds nothing: give it a release build (make bench passes its own).
# Everything runs in a temporary HOME and configuration directory; the
# controller it leaves is handed over and the directory removed on the way
# out.
set -euo pipefail

client=${1:-build/bench/cmd/tolv-client/tolv-client}
runs=${BENCH_RUNS:-20}

if [ ! -x "$client" ]; then
  echo "desktop bench: no tolv-client at $client (build a release first)" >&2
  exit 1
fi
client=$(cd "$(dirname "$client")" && pwd)/$(basename "$client")
for tool in hyperfine python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "desktop bench: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-desktop-bench-XXXXXX")
mkdir -m 0700 "$work/home"
export HOME="$work/home" TOLV_CONFIG="$work/cfg/config.json" LANG=C
cleanup() {
  "$client" prepare-update --json >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

prepare="$client prepare-update --json"
desktop="$client desktop --json"

hyperfine -N --style basic --runs "$runs" --prepare "$prepare" \
  --export-json "$work/cold.json" "$desktop" >/dev/null
# One start outside the measurement, then only reuse is timed.
"$client" desktop --json >/dev/null
hyperfine -N --style basic --runs "$runs" --warmup 2 \
  --export-json "$work/warm.json" "$desktop" >/dev/null

python3 - "$work/cold.json" "$work/warm.json" "$runs" <<'PY'
import json, sys
def median_ms(path):
    r = json.load(open(path))["results"][0]
    return r["median"] * 1000, r["min"] * 1000, r["max"] * 1000
cold = median_ms(sys.argv[1])
warm = median_ms(sys.argv[2])
def verdict(ok):
    return "met" if ok else "MISSED"
print("desktop bench: %s runs each" % sys.argv[3])
print("  cold (starts the controller)  median %.1f ms  min %.1f  max %.1f  (goal < 400: %s)"
      % (cold[0], cold[1], cold[2], verdict(cold[0] < 400)))
print("  warm (reuses it)              median %.1f ms  min %.1f  max %.1f  (goal < 60: %s)"
      % (warm[0], warm[1], warm[2], verdict(warm[0] < 60)))
PY
