#!/usr/bin/env bash
# The storage move's verified copy against the same work done by standard
# tools, on the disk and on tmpfs:
#
#  1. The tree: a 1 GiB sparse disk image with 256 MiB of data in 4 MiB
#     runs, 20 files of 8 MiB of random data and 2,000 files of 4 KiB.
#     Ours: storage_copy_bench_helper copy (read, sparse write, flush, read
#     back, SHA-256 of both). The reference: `cp -a --sparse=always`, then
#     `sync` of every copied file, then `openssl dgst -sha256` over every
#     source and every destination file. 5 interleaved rounds (BENCH_ROUNDS),
#     both pinned to one core. Goals: median wall time at most 1.2 times the
#     reference's on each file system; the copy's allocated bytes (du) within
#     5 % of the reference copy's.
#  2. Reported, on the disk: the whole move through `tolv serve`
#     (POST /api/environment/storage until its job ends) against the copy
#     alone on the same tree, and GET /api/environment/storage median latency
#     against GET /healthz of the same service (BENCH_GETS each, interleaved).
#
#   bench/environment/storage_copy.sh HELPER TOLV
#
# It builds nothing: give it release builds (make bench passes its own).
# Everything lives in temporary folders removed on the way out; tmpfs is
# /dev/shm (skipped with a note when it is missing).
set -euo pipefail

helper=${1:-build/bench/bench/environment/storage_copy_bench_helper}
tolv=${2:-build/bench/cmd/tolv/tolv}
rounds=${BENCH_ROUNDS:-5}
gets=${BENCH_GETS:-200}
cpu=${BENCH_CPU:-$(($(nproc) - 1))}

abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
for p in "$helper" "$tolv"; do
  if [ ! -x "$p" ]; then
    echo "storage copy bench: no program at $p (build a release first)" >&2
    exit 1
  fi
done
helper=$(abs "$helper")
tolv=$(abs "$tolv")

disk=$(mktemp -d "/var/tmp/tolv-storage-bench-XXXXXX")
shm=""
if [ -d /dev/shm ] && [ -w /dev/shm ]; then shm=$(mktemp -d /dev/shm/tolv-storage-bench-XXXXXX); fi
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$disk"
  [ -n "$shm" ] && rm -rf "$shm"
  return 0
}
trap cleanup EXIT

. "$(dirname "$0")/../lib/serve.sh"

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi; }
allocated() { du -s --block-size=1 "$1" | cut -f1; }
pin() { taskset -c "$cpu" "$@"; }

reference() {
  local src=$1 dst=$2
  pin cp -a --sparse=always "$src" "$dst"
  find "$dst" -type f -print0 | pin xargs -0 sync
  { find "$src" -type f -print0; find "$dst" -type f -print0; } |
    pin xargs -0 openssl dgst -sha256 >/dev/null
}

missed=0
declare -A copy_median=()
for fs in disk tmpfs; do
  root=$disk
  if [ "$fs" = tmpfs ]; then
    if [ -z "$shm" ]; then
      echo "storage copy bench: no /dev/shm; the tmpfs rows are skipped"
      continue
    fi
    root=$shm
  fi
  "$helper" tree "$root/src"
  : >"$root/ours"
  : >"$root/ref"
  for ((i = 0; i < rounds; i++)); do
    rm -rf "$root/a" "$root/b"
    mkdir -m 0700 "$root/a"
    pin "$helper" copy "$root/src" "$root/a" >>"$root/ours"
    t0=$(now_ns)
    reference "$root/src" "$root/b"
    echo $(($(now_ns) - t0)) >>"$root/ref"
  done
  ours=$(median <"$root/ours")
  ref=$(median <"$root/ref")
  copy_median[$fs]=$ours
  a=$(allocated "$root/a")
  b=$(allocated "$root/b")
  r=$(ratio "$ours" "$ref")
  ar=$(ratio "$a" "$b")
  v1=$(verdict "$r <= 1.2")
  v2=$(verdict "$ar >= 0.95 && $ar <= 1.05")
  [ "$v1" = ok ] && [ "$v2" = ok ] || missed=1
  printf 'storage copy (%s): median %s ms, reference %s ms, ratio %s (goal <= 1.2: %s)\n' \
    "$fs" "$(ms "$ours")" "$(ms "$ref")" "$r" "$v1"
  printf 'storage copy (%s): allocated %d bytes, reference %d bytes, ratio %s (goal within 5 %%: %s)\n' \
    "$fs" "$a" "$b" "$ar" "$v2"
  rm -rf "$root/a" "$root/b"
  [ "$fs" = tmpfs ] && rm -rf "$root/src"
done

# ---- 2: the move through the service, and the location read --------------------
svc=$disk/svc
mkdir -p "$svc"
mkdir -m 0700 "$svc/home" "$svc/cfg" "$svc/cfg/state"
mv "$disk/src/vuvu" "$svc/cfg/state/vuvu"
env -i "HOME=$svc/home" "TOLV_CONFIG=$svc/cfg/config.json" LANG=C PATH=/usr/bin:/bin \
  "$tolv" serve >/dev/null 2>"$svc/serve.err" &
pid=$!
control=$svc/cfg/control.json
for ((i = 0; i < 2000; i++)); do
  if port=$(record_field "$control" port) && healthy "$port"; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "storage copy bench: tolv serve exited: $(cat "$svc/serve.err")" >&2
    exit 1
  fi
  sleep 0.01
done
origin=$(record_field "$control" origin)
cookie=$(open_session "$control")
password="storage bench 8"
curl -s -o /dev/null -H "Cookie: $cookie" -H "Origin: $origin" -H "Content-Type: application/json" \
  --data-binary "{\"username\":\"bench\",\"password\":\"$password\",\"confirm_password\":\"$password\"}" \
  "http://localhost:$port/api/account/create"
status() { curl -s -H "Cookie: $cookie" "http://localhost:$port/api/status"; }

: >"$svc/moves"
previous=$svc/cfg/state
for ((i = 0; i < 3; i++)); do
  target=$disk/n$i
  body="{\"directory\":\"$target\",\"previous\":\"$previous\",\"migrate\":true,\"missing\":false}"
  t0=$(now_ns)
  curl -s -o /dev/null -H "Cookie: $cookie" -H "Origin: $origin" -H "Content-Type: application/json" \
    --data-binary "$body" "http://localhost:$port/api/environment/storage"
  for ((j = 0; j < 60000; j++)); do
    s=$(status)
    [[ $s =~ \"running\":false ]] && [[ $s =~ \"kind\":\"storage\" ]] && break
    sleep 0.005
  done
  t=$(($(now_ns) - t0))
  if [[ ! $s =~ \"message\":\"已完成\" ]]; then
    echo "storage copy bench: the move failed: $s" >&2
    exit 1
  fi
  echo "$t" >>"$svc/moves"
  # The previous folder stays as a backup; its data is not needed here.
  if [ "$previous" != "$svc/cfg/state" ]; then rm -rf "$previous/state"; else rm -rf "$svc/cfg"/state-backup-*; fi
  previous=$target
done
move=$(median <"$svc/moves")
printf 'storage move through tolv serve (disk): median %s ms, copy alone %s ms, ratio %s\n' \
  "$(ms "$move")" "$(ms "${copy_median[disk]}")" "$(ratio "$move" "${copy_median[disk]}")"

# One curl for all reads (one connection after the first), each answer
# thrown away, each timed.
urls=()
for ((i = 0; i < gets; i++)); do
  urls+=(-o /dev/null "http://localhost:$port/healthz" -o /dev/null "http://localhost:$port/api/environment/storage")
done
curl -s -H "Cookie: $cookie" -w '%{url_effective} %{http_code} %{time_total}\n' "${urls[@]}" >"$svc/gets"
if grep -qv ' 200 ' "$svc/gets"; then
  echo "storage copy bench: a read failed: $(grep -v ' 200 ' "$svc/gets" | head -1)" >&2
  exit 1
fi
h=$(grep /healthz "$svc/gets" | awk '{ print $3 * 1e9 }' | median)
g=$(grep /api/environment/storage "$svc/gets" | awk '{ print $3 * 1e9 }' | median)
printf 'GET /api/environment/storage: median %s ms, GET /healthz %s ms, ratio %s\n' \
  "$(awk -v n="$g" 'BEGIN { printf "%.3f", n / 1e6 }')" "$(awk -v n="$h" 'BEGIN { printf "%.3f", n / 1e6 }')" \
  "$(ratio "$g" "$h")"

if [ "$missed" != 0 ]; then
  echo "storage copy bench: a goal was missed" >&2
fi
exit 0
