#!/usr/bin/env bash
# The workbench account on a release `tolv serve`, on loopback:
#
#  1. Unlock against the Argon2id reference: 20 pairs, interleaved in one
#     run, of POST /api/account/unlock with the right password (curl's
#     time_total; an unlock writes no file) and of Debian's `argon2` tool
#     deriving the same kind of key (same password length, same cost:
#     -id -t 3 -m 16 -p 2 -l 32), timed as a whole process. Goal: the median
#     of the per-pair ratios at most 1.1.
#  2. The service's resident memory before the first unlock and 2 s after
#     the last. Goal: at most 8 MiB apart (the derivation's 64 MiB goes back
#     to the system).
#  3. p99 of a guarded GET /api/status while unlocks run back to back.
#     Goal: at most 5 ms (no reader waits behind a derivation). Beside it,
#     the same reads while the argon2 tool derives as often in a process of
#     its own: what the machine does to a read while two cores derive.
#  4. The vault round trip, medians of 30: POST /api/vault "save" (one
#     update: read, open, change, seal, replace) and GET /api/vault, at 1,000
#     entries and at the largest vault under the 4 MiB plaintext limit, with
#     the configuration directory on tmpfs (/dev/shm) and on the disk
#     (TMPDIR, default /tmp), beside the cost of one durable private-file
#     replace of the same size there. Goals on tmpfs: save <= 6 ms and
#     list <= 4 ms at 1,000 entries, <= 300 ms and <= 200 ms at the limit; on
#     the disk: save at 1,000 entries <= that replace + 6 ms.
#
#   bench/service/account.sh TOLV ACCOUNT-BENCH-HELPER
#
# It builds nothing: give it release builds (make bench passes its own). Each
# service runs in a temporary HOME and configuration directory removed on the
# way out; every loop and wait is bounded.
#
# BENCH_UNLOCK_PAIRS (default 20), BENCH_VAULT_ROUNDS (30).
set -euo pipefail

tolv=${1:-build/bench/cmd/tolv/tolv}
helper=${2:-build/bench/bench/account/account_bench_helper}
pairs=${BENCH_UNLOCK_PAIRS:-20}
rounds=${BENCH_VAULT_ROUNDS:-30}

for p in "$tolv" "$helper"; do
  if [ ! -x "$p" ]; then
    echo "account bench: no program at $p (build a release first)" >&2
    exit 1
  fi
done
for tool in argon2 curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "account bench: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

. "$(dirname "$0")/../lib/serve.sh"

disk_root=$(mktemp -d "${TMPDIR:-/tmp}/tolv-account-bench-XXXXXX")
shm_root=""
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ]; then
  shm_root=$(mktemp -d /dev/shm/tolv-account-bench-XXXXXX)
fi
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$disk_root"
  [ -n "$shm_root" ] && rm -rf "$shm_root"
}
trap cleanup EXIT

# A password of 16 characters; the argon2 reference gets one of the same
# length.
password="bench-pass-0123!"
now_ns() { date +%s%N; }
percentile() {
  sort -n | awk -v p="$1" '{ v[NR] = $1 } END { i = int((p * NR + 99) / 100); if (i < 1) i = 1; print v[i] }'
}
ms() { awk -v n="$1" 'BEGIN { printf "%.2f", n / 1e6 }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The root's private HOME and configuration directory.
private_dirs() {
  local d
  mkdir -p "$1"
  for d in "$1/home" "$1/cfg"; do [ -d "$d" ] || mkdir -m 0700 "$d"; done
}

# Starts `tolv serve` on the root's configuration directory and waits (at
# most 20 s) for it; sets pid, port, origin and cookie.
start_service() { serve_start "$tolv" "$1" "account bench"; }
stop_service() { serve_stop; }

# One request with curl; prints "STATUS SECONDS".
call() {
  local method=$1 path=$2 body=${3:-}
  local args=(-s -o /dev/null -w '%{http_code} %{time_total}' -X "$method"
    -H "Cookie: $cookie" -H "Origin: $origin" --max-time 30)
  if [ -n "$body" ]; then
    args+=(-H "Content-Type: application/json" --data-binary "$body")
  fi
  curl "${args[@]}" "http://localhost:$port$path"
}
# The same, failing unless the status is 200; prints the time in ns.
timed() {
  local out status seconds
  out=$(call "$@")
  read -r status seconds <<<"$out"
  if [ "$status" != 200 ]; then
    echo "account bench: $1 $2 answered $status" >&2
    return 1
  fi
  awk -v s="$seconds" 'BEGIN { printf "%d\n", s * 1e9 }'
}
unlock_body="{\"password\":\"$password\"}"

# ---- 1-3: unlock ----------------------------------------------------------------
root=$disk_root/unlock
mkdir -p "$root"
start_service "$root"
out=$(call POST /api/account/create \
  "{\"username\":\"bench\",\"password\":\"$password\",\"confirm_password\":\"$password\"}")
[[ $out == 200* ]] || { echo "account bench: create answered $out" >&2; exit 1; }
# A restart locks the account: the measured unlocks start from a fresh
# process, as after a start.
stop_service
start_service "$root"
sleep 1
rss_before=$(rss_kib "$pid")

: >"$root/ratios"
: >"$root/service"
: >"$root/reference"
for ((i = 0; i < pairs; i++)); do
  s=$(timed POST /api/account/unlock "$unlock_body")
  t0=$(now_ns)
  printf %s "$password" | argon2 tolvbenchsalt016 -id -t 3 -m 16 -p 2 -l 32 -r >/dev/null
  r=$(($(now_ns) - t0))
  echo "$s" >>"$root/service"
  echo "$r" >>"$root/reference"
  awk -v s="$s" -v r="$r" 'BEGIN { printf "%.4f\n", s / r }' >>"$root/ratios"
done
sleep 2
rss_after=$(rss_kib "$pid")

# reads_during FILE COMMAND...: guarded status reads, timed into FILE, for
# as long as COMMAND runs in the background.
reads_during() {
  local file=$1 worker i
  shift
  "$@" &
  worker=$!
  : >"$file"
  for ((i = 0; i < 5000; i++)); do
    kill -0 "$worker" 2>/dev/null || break
    timed GET /api/status >>"$file"
  done
  wait "$worker"
}
unlocks() {
  local i
  for ((i = 0; i < pairs; i++)); do call POST /api/account/unlock "$unlock_body" >/dev/null; done
}
tool_derivations() {
  local i
  for ((i = 0; i < pairs; i++)); do
    printf %s "$password" | argon2 tolvbenchsalt016 -id -t 3 -m 16 -p 2 -l 32 -r >/dev/null
  done
}
# Back-to-back unlocks; then the reference: the same reads while the argon2
# tool runs as many derivations in a process of its own, so the service
# derives nothing. What the machine itself does to a read while two cores
# derive shows there; the difference is what the service's own derivations
# add.
reads_during "$root/status" unlocks
reads_during "$root/status_ref" tool_derivations
stop_service

ratio=$(percentile 50 <"$root/ratios")
service_ms=$(ms "$(percentile 50 <"$root/service")")
reference_ms=$(ms "$(percentile 50 <"$root/reference")")
rss_delta=$(((rss_after - rss_before) / 1024))
status_p99=$(ms "$(percentile 99 <"$root/status")")
status_count=$(wc -l <"$root/status")
status_ref_p99=$(ms "$(percentile 99 <"$root/status_ref")")
status_ref_count=$(wc -l <"$root/status_ref")

echo "account: unlock vs argon2 (-id -t 3 -m 16 -p 2), $pairs interleaved pairs"
printf '  %-34s %10s ms\n' "unlock median (curl time_total)" "$service_ms"
printf '  %-34s %10s ms\n' "argon2 tool median (whole process)" "$reference_ms"
printf '  %-34s %10s    goal <= 1.1  %s\n' "median ratio" "$ratio" "$(verdict "$ratio <= 1.1")"
printf '  %-34s %7s KiB -> %s KiB (%+d MiB)  goal |delta| <= 8 MiB  %s\n' "resident memory" \
  "$rss_before" "$rss_after" "$rss_delta" "$(verdict "$rss_delta <= 8 && $rss_delta >= -8")"
printf '  %-34s %10s ms   (%s reads)  goal <= 5 ms  %s\n' "GET /api/status p99 during unlocks" \
  "$status_p99" "$status_count" "$(verdict "$status_p99 <= 5")"
printf '  %-34s %10s ms   (%s reads)  reference: the argon2 tool deriving beside the service\n' \
  "GET /api/status p99, argon2 tool" "$status_ref_p99" "$status_ref_count"

# ---- 4: vault round trip ---------------------------------------------------------
# vault_round PLACE ROOT SIZE: fills the vault, then times save and list.
# Each save updates the helper's first entry (its id is 32 zeros).
first_id=00000000000000000000000000000000
vault_round() {
  local place=$1 root=$2 size=$3 filled i save_ms list_ms vault_bytes replace_ms
  private_dirs "$root"
  filled=$("$helper" fill "$root/cfg" "$password" "$size")
  start_service "$root"
  timed POST /api/account/unlock "$unlock_body" >/dev/null
  : >"$root/save"
  : >"$root/list"
  for ((i = 0; i < rounds; i++)); do
    timed POST /api/vault "{\"action\":\"save\",\"entry\":{\"id\":\"$first_id\",\"origin\":\"https://site-0.example\",\"username\":\"user0@example.com\",\"password\":\"pass-$i\"}}" >>"$root/save"
    timed GET /api/vault >>"$root/list"
  done
  stop_service
  save_ms=$(ms "$(percentile 50 <"$root/save")")
  list_ms=$(ms "$(percentile 50 <"$root/list")")
  vault_bytes=$(stat -c %s "$root/cfg/password-vault.json")
  replace_ms=$(ms "$("$helper" replace "$root/cfg" "$vault_bytes" "$rounds")")
  printf '  %-6s %-24s save %8s ms  list %8s ms  (file %s bytes; one durable replace %s ms)\n' \
    "$place" "${filled% *} entries, ${filled#* } B" "$save_ms" "$list_ms" "$vault_bytes" "$replace_ms"
  last_save=$save_ms last_list=$list_ms last_replace=$replace_ms
}

echo "account: vault save and list, medians of $rounds"
if [ -n "$shm_root" ]; then
  vault_round tmpfs "$shm_root/v1000" 1000
  echo "         goals: save <= 6 ms $(verdict "$last_save <= 6"), list <= 4 ms $(verdict "$last_list <= 4")"
  vault_round tmpfs "$shm_root/vlimit" limit
  echo "         goals: save <= 300 ms $(verdict "$last_save <= 300"), list <= 200 ms $(verdict "$last_list <= 200")"
else
  echo "  tmpfs: /dev/shm is no tmpfs here; skipped"
fi
vault_round disk "$disk_root/v1000" 1000
echo "         goal: save <= replace + 6 ms $(verdict "$last_save <= $last_replace + 6")"
vault_round disk "$disk_root/vlimit" limit
