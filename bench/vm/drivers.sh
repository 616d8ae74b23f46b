#!/usr/bin/env bash
# The VM drivers against QEMU's own tools in the same run:
#
#  1. Image conversion: a 1 GiB qcow2 with 256 MiB of data (half of it in
#     zlib-compressed clusters), converted to raw by vm-driver img-convert
#     --native against `qemu-img convert -O raw` of the same file. Goal: the
#     median at most 1.25 times qemu-img's. Also img-info against `qemu-img
#     info --output=json` (goal at most 1.1 times).
#  2. Start to first guest output: vm-driver start of the test guest until
#     "TOLV-GUEST-UP" is in serial.log, against qemu-system-x86_64 run with
#     the argument list that vm-driver cmdline printed, timed to the same line
#     in its serial file; both under TCG. Goal: at most 1.1 times plus 300 ms.
#
# BENCH_ROUNDS rounds each (5), medians. One img-info sample is the mean
# of BENCH_INFO_CALLS calls in a row (20), since one call takes a few
# milliseconds; beside it the tool's own start (img-detect, which runs no
# program) shows how our time divides. BENCH_VM_STEPS names the steps to run
# ("images start", the default). Needs qemu-img and qemu-system-x86_64;
# missing ones skip their part with a note.
#
#   bench/vm/drivers.sh VM-DRIVER
set -euo pipefail

tool=$(realpath "${1:-build/bench/tests/tools/vm-driver/vm-driver}")
rounds=${BENCH_ROUNDS:-5}
calls=${BENCH_INFO_CALLS:-20}
steps=" ${BENCH_VM_STEPS:-images start} "
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a/b}'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN {print (r <= g) ? "ok" : "MISSED"}'; }

# The mean seconds of one of `calls` runs of the command in a row.
per_call() {
  local s e
  s=$(now)
  for _ in $(seq 1 "$calls"); do "$@" >/dev/null; done
  e=$(now)
  awk -v s="$s" -v e="$e" -v n="$calls" 'BEGIN {print (e - s) / n}'
}

if [[ $steps != *" images "* ]]; then
  :
elif ! command -v qemu-img >/dev/null; then
  echo "vm drivers: qemu-img is not installed; image conversion skipped"
else
  # 128 MiB of random data and 128 MiB of text, spread over 1 GiB, written
  # with compression: the text clusters are stored compressed, the random
  # ones (which do not shrink) as plain clusters.
  raw="$work/src.raw"
  truncate -s 1G "$raw"
  for i in $(seq 0 15); do
    head -c 8M /dev/urandom | dd of="$raw" bs=1M iflag=fullblock seek=$((i * 64)) conv=notrunc status=none
    (yes "tolv image bench line $i" || true) | head -c 8M | dd of="$raw" bs=1M iflag=fullblock seek=$((i * 64 + 32)) conv=notrunc status=none
  done
  img="$work/img.qcow2"
  qemu-img convert -c -O qcow2 "$raw" "$img"
  rm -f "$raw"
  ours=() theirs=() info_ours=() info_theirs=() info_start=()
  for r in $(seq 1 "$rounds"); do
    rm -f "$work/o.raw" "$work/t.raw"
    s=$(now); "$tool" img-convert --native "$img" "$work/o.raw" 2>/dev/null; e=$(now)
    ours+=("$(awk -v s="$s" -v e="$e" 'BEGIN {print e - s}')")
    s=$(now); qemu-img convert -O raw "$img" "$work/t.raw"; e=$(now)
    theirs+=("$(awk -v s="$s" -v e="$e" 'BEGIN {print e - s}')")
    cmp -s "$work/o.raw" "$work/t.raw" || { echo "vm drivers: native conversion differs from qemu-img's" >&2; exit 1; }
    info_ours+=("$(per_call "$tool" img-info "$img")")
    info_theirs+=("$(per_call qemu-img info --output=json "$img")")
    info_start+=("$(per_call "$tool" img-detect "$img")")
  done
  mo=$(printf '%s\n' "${ours[@]}" | median); mt=$(printf '%s\n' "${theirs[@]}" | median)
  r=$(ratio "$mo" "$mt")
  echo "vm drivers: image conversion: ours ${mo}s, qemu-img ${mt}s, ratio $r (goal <= 1.25): $(verdict "$r" 1.25)"
  echo "vm drivers: allocated: ours $(du -k "$work/o.raw" | cut -f1) KiB, qemu-img $(du -k "$work/t.raw" | cut -f1) KiB"
  io=$(printf '%s\n' "${info_ours[@]}" | median); it=$(printf '%s\n' "${info_theirs[@]}" | median)
  is=$(printf '%s\n' "${info_start[@]}" | median)
  r=$(ratio "$io" "$it")
  echo "vm drivers: img-info (per call, $calls calls a sample): ours ${io}s, qemu-img info --output=json ${it}s," \
    "ratio $r (goal <= 1.1): $(verdict "$r" 1.1); the tool's own start (img-detect) ${is}s"
fi

if [[ $steps != *" start "* ]]; then
  exit 0
fi

if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "vm drivers: qemu-system-x86_64 is not installed; start timing skipped"
  exit 0
fi
export VUVU_HOME="$work/home" TOLV_QEMU_ACCEL=tcg
inst="$VUVU_HOME/default"
if ! bash "$here/tests/fixtures/vm-guest/build.sh" "$inst" >/dev/null 2>&1; then
  echo "vm drivers: the test guest could not be built; start timing skipped"
  exit 0
fi
"$tool" img-create "$inst/disk" 64MiB
wait_up() {  # file, start time: prints the elapsed seconds once the line is there
  local f=$1 s=$2
  for _ in $(seq 1 1200); do
    if grep -q TOLV-GUEST-UP "$f" 2>/dev/null; then awk -v s="$s" -v e="$(now)" 'BEGIN {print e - s}'; return; fi
    sleep 0.05
  done
  echo "vm drivers: the guest did not come up" >&2; exit 1
}
mapfile -t args < <("$tool" cmdline "$inst" --accel tcg)
ours=() theirs=()
for r in $(seq 1 "$rounds"); do
  rm -f "$inst/serial.log"
  s=$(now); "$tool" start "$inst" >/dev/null 2>&1 & pids+=($!)
  ours+=("$(wait_up "$inst/serial.log" "$s")")
  "$tool" stop "$inst" --limit 2 >/dev/null 2>&1 || true
  wait "${pids[-1]}" 2>/dev/null || true
  # The same arguments, with a user network in place of the instance's own
  # and the serial console written to a plain file.
  direct=()
  for ((i = 0; i < ${#args[@]}; i++)); do
    a=${args[$i]}
    case "$a" in
      stream,id=net0,*) a="user,id=net0";;
      socket,id=char-serial,*) a="file,id=char-serial,path=$work/direct-serial.log";;
    esac
    direct+=("$a")
  done
  rm -f "$work/direct-serial.log" "$inst/qmp.sock" "$inst/serialv.sock" "$inst/ga.sock"
  s=$(now); qemu-system-x86_64 "${direct[@]}" >/dev/null 2>&1 & q=$!; pids+=($q)
  theirs+=("$(wait_up "$work/direct-serial.log" "$s")")
  kill "$q" 2>/dev/null || true; wait "$q" 2>/dev/null || true
done
mo=$(printf '%s\n' "${ours[@]}" | median); mt=$(printf '%s\n' "${theirs[@]}" | median)
limit=$(awk -v t="$mt" 'BEGIN {print t * 1.1 + 0.3}')
echo "vm drivers: start to first guest output: ours ${mo}s, qemu directly ${mt}s (goal <= ${limit}s): $(verdict "$mo" "$limit")"
