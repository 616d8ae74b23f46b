#!/usr/bin/env bash
# Metadata cleaning speed: metaclean (Prepare with staging, as uploads are
# cleaned) against `exiftool -all= -o OUT/` and mat2 on the same files.
#
#   bench/metaclean/run.sh METACLEAN
#
# Samples come from tests/fixtures/metadata/make-samples in three size
# classes (small ~0.1-0.5 MB x30, medium 1-5 MB x8, large 20-40 MB x2; the
# sizes differ per format, the table shows the real mean). Each tool cleans
# one batch per invocation, pinned to one core (taskset -c 0), after one
# unmeasured warm-up pass, over 3 interleaved rounds; the median round
# counts. Prints MB/s per format and size and the ratios, in wall-clock time
# and, when perf is installed, in CPU time (task-clock of the tool and its
# children), which a loaded machine disturbs far less.
# TM_BENCH_CLASSES="small medium" limits the run to some classes (the last,
# "shared", is one TIFF of 65,535 entries sharing one 8 MB value), and
# TM_BENCH_FORMATS="tif jpg" to some formats (by extension).
set -euo pipefail

metaclean=$(realpath "${1:?usage: run.sh METACLEAN}")
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

pin=(taskset -c 0)
command -v taskset >/dev/null || pin=()
cpu=()
if command -v perf >/dev/null && perf stat -x, -e task-clock -o /dev/null true 2>/dev/null; then
  cpu=(perf stat -x, -e task-clock -o "$work/cpu")
fi
have_mat2=1
command -v mat2 >/dev/null || have_mat2=0

formats=(photo.jpg photo.png anim.gif photo.webp photo.tif photo.heic clip.mp4 clip.mov
  song.mp3 song.flac sound.wav doc.pdf report.docx)
# class width height seconds copies
classes=("small 640 480 3 30" "medium 1600 1200 20 8" "large 4000 3000 90 2")

now() { date +%s%N; }

# Runs one tool over one batch into a fresh folder; prints wall-clock and CPU
# nanoseconds (CPU "-" without perf), or "- -" when the tool cannot write
# this format.
run_tool() {
  local tool=$1 batch=$2 out=$3
  rm -rf "$out"
  mkdir -p "$out"
  local t0 t1 rc=0
  case $tool in
  metaclean)
    t0=$(now)
    "${cpu[@]}" "${pin[@]}" "$metaclean" "$out" "$batch"/* >"$out.log" 2>&1 || rc=$?
    t1=$(now)
    grep -q '"status":"error"' "$out.log" && rc=1
    ;;
  exiftool)
    t0=$(now)
    "${cpu[@]}" "${pin[@]}" exiftool -q -q -all= -o "$out/" "$batch"/* >"$out.log" 2>&1 || rc=$?
    t1=$(now)
    [ "$(ls "$out" | wc -l)" -eq "$(ls "$batch" | wc -l)" ] || rc=1
    ;;
  mat2)
    local copy=$out/in
    cp -r "$batch" "$copy"
    t0=$(now)
    "${cpu[@]}" "${pin[@]}" mat2 "$copy"/* >"$out.log" 2>&1 || rc=$?
    t1=$(now)
    [ "$(ls "$copy" | grep -c '\.cleaned\.')" -eq "$(ls "$batch" | wc -l)" ] || rc=1
    ;;
  esac
  local c="-"
  if [ ${#cpu[@]} -gt 0 ] && [ -s "$work/cpu" ]; then
    c=$(awk -F, '$3 == "task-clock" { printf "%.0f", $1 * 1e6 }' "$work/cpu")
  fi
  rm -f "$work/cpu"
  if [ $rc -ne 0 ]; then echo "- -"; else echo "$((t1 - t0)) $c"; fi
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$(((${#@} + 1) / 2))p"; }

# MB/s of bytes over a list of nanosecond figures (their median); "-" when a
# run failed or the figure is missing.
rate_of() {
  local bytes=$1
  shift
  case " $* " in *" - "* | "  ") echo "-"; return ;; esac
  local ns
  ns=$(median "$@")
  awk -v b="$bytes" -v ns="$ns" 'BEGIN { v = b / 1e6 / (ns / 1e9); printf(v >= 100 ? "%.0f" : "%.3g", v) }'
}
ratio() {
  if [ "$1" = "-" ] || [ "$2" = "-" ]; then echo "-"; else
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3g", a / b }'
  fi
}

# Other work on the machine disturbs the wall-clock figures most; the load
# averages at the start and the end go with the table.
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-6s %8s %5s | %10s %10s %10s %7s %7s | %10s %10s %10s %7s %7s\n' class format \
  "MB/file" count "metaclean" "exiftool" "mat2" "x exif" "x mat2" \
  "cpu:metacl" "exiftool" "mat2" "x exif" "x mat2"
# Times the tools (all by default) over one batch of `copies` files and
# prints the row.
bench_row() {
  local class=$1 ext=$2 batch=$3 copies=$4
  local bytes t round ns cns
  bytes=$(du -cb "$batch"/* | tail -1 | cut -f1)
  local tools=(metaclean exiftool)
  [ $have_mat2 -eq 1 ] && tools+=(mat2)
  [ $# -gt 4 ] && tools=("${@:5}")
  declare -A wall=() cpus=() rate=() crate=()
  for t in "${tools[@]}"; do run_tool "$t" "$batch" "$work/out" >/dev/null; done # warm-up
  for round in 1 2 3; do
    for t in "${tools[@]}"; do
      read -r ns cns <<<"$(run_tool "$t" "$batch" "$work/out")"
      wall[$t]+="$ns "
      cpus[$t]+="$cns "
    done
  done
  for t in metaclean exiftool mat2; do
    # shellcheck disable=SC2086
    rate[$t]=$(rate_of "$bytes" ${wall[$t]:--})
    # shellcheck disable=SC2086
    crate[$t]=$(rate_of "$bytes" ${cpus[$t]:--})
  done
  printf '%-8s %-6s %8.2f %5d | %10s %10s %10s %7s %7s | %10s %10s %10s %7s %7s\n' \
    "$class" "$ext" "$(awk -v b="$bytes" -v n="$copies" 'BEGIN { print b / n / 1e6 }')" \
    "$copies" "${rate[metaclean]}" "${rate[exiftool]}" "${rate[mat2]}" \
    "$(ratio "${rate[metaclean]}" "${rate[exiftool]}")" \
    "$(ratio "${rate[metaclean]}" "${rate[mat2]}")" \
    "${crate[metaclean]}" "${crate[exiftool]}" "${crate[mat2]}" \
    "$(ratio "${crate[metaclean]}" "${crate[exiftool]}")" \
    "$(ratio "${crate[metaclean]}" "${crate[mat2]}")"
  rm -rf "$batch" "$work/out" "$work"/out.log
}

for c in "${classes[@]}"; do
  read -r class w h secs copies <<<"$c"
  case " ${TM_BENCH_CLASSES:-small medium large shared} " in *" $class "*) ;; *) continue ;; esac
  samples=$work/samples-$class
  "$root/tests/fixtures/metadata/make-samples" "$samples" "$w" "$h" "$secs" >/dev/null
  for f in "${formats[@]}"; do
    ext=${f##*.}
    case " ${TM_BENCH_FORMATS:-$ext} " in *" $ext "*) ;; *) continue ;; esac
    batch=$work/batch-$class-$ext
    mkdir -p "$batch"
    for i in $(seq -w 1 "$copies"); do cp "$samples/$f" "$batch/$i.$ext"; done
    bench_row "$class" "$ext" "$batch" "$copies"
  done
  rm -rf "$samples"
done

# Class "shared": a TIFF whose one directory holds 65,535 entries of an
# unknown tag that all point at one 8,000,000-byte value. The value is only
# kept, so it is never read: the file should clean as fast as any TIFF of
# its size. Only metaclean runs: the other tools read every entry's value and
# take minutes for one file.
if [[ " ${TM_BENCH_CLASSES:-small medium large shared} " == *" shared "* &&
  " ${TM_BENCH_FORMATS:-tif} " == *" tif "* ]]; then
  batch=$work/batch-shared-tif
  mkdir -p "$batch"
  python3 - "$batch/01.tif" <<'PY'
import struct, sys
n, size = 65535, 8000000
value_at = 8 + 2 + 12 * n + 4
entries = struct.pack("<HHII", 50000, 7, size, value_at) * n
with open(sys.argv[1], "wb") as f:
    f.write(b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", n) + entries + b"\0" * 4)
    f.write(b"\x55" * size)
PY
  cp "$batch/01.tif" "$batch/02.tif"
  bench_row shared tif "$batch" 2 metaclean
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "MB/s through one core, wall clock (left) and CPU time (right); '-' means the tool cannot"
echo "clean that format (or refused it), or perf is missing. TMPDIR and OUTDIR: $(df -T "$work" | awk 'NR == 2 { print $2 " (" $7 ")" }')."
