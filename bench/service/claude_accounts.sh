#!/usr/bin/env bash
# The Claude accounts on loopback:
#
#  1. The usage panel pass (goal). The test harness's full service with the
#     stand-in guest and the fake guest account program (its usage command
#     answers at once), 20 due accounts. Measured from POST "usage_panel" to
#     the first listing without panel=visible whose usage_panel_running is
#     false, polled every 20 ms. Reference, in the same run: the same 20
#     `exec /usr/local/libexec/claude-account usage <profile> <subject>`
#     commands one after another through plain OpenSSH
#     (ssh -F <instance>/ssh.config -T vuvu-<instance> -- ...), as the pass runs
#     them one at a time. Five interleaved rounds, medians; the
#     configuration directory on tmpfs (/dev/shm; the goal: at most 1.2
#     times the reference) and on the disk (TMPDIR, default /tmp; reported,
#     each save's fsync adds its cost). Needs root: the stand-in guest's own
#     mount namespace carries the fake program.
#  2. The panel listing (report): GET /api/claude-accounts on `tolv serve`
#     (no environment) with 10, 100 and 1,000 accounts, medians of 30, beside
#     two floors in the same run: GET /api/account (the same guard and
#     session, a trivial body) and `jq -c . claude-accounts.json` on the same
#     file (a real program parsing and writing it; skipped without jq).
#
#   bench/service/claude_accounts.sh TOLV FULLMODE-HARNESS [FAKE-ACCOUNT-PROGRAM]
#
# It builds nothing: give it release builds (make bench passes its own). Each
# service runs in a temporary HOME and configuration directory removed on the
# way out; every loop and wait is bounded.
#
# BENCH_PANEL_ROUNDS (default 5), BENCH_LIST_ROUNDS (30).
set -euo pipefail

tolv=${1:-build/bench/cmd/tolv/tolv}
harness=${2:-build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness}
fake=${3:-$(dirname "$0")/../../tests/fixtures/fake_claude_account/claude-account}
panel_rounds=${BENCH_PANEL_ROUNDS:-5}
list_rounds=${BENCH_LIST_ROUNDS:-30}
accounts_due=20

for p in "$tolv" "$harness" "$fake"; do
  if [ ! -x "$p" ]; then
    echo "claude accounts bench: no program at $p (build a release first)" >&2
    exit 1
  fi
done
command -v curl >/dev/null || { echo "claude accounts bench: curl is missing" >&2; exit 1; }
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
tolv=$(abs "$tolv")
harness=$(abs "$harness")
fake=$(abs "$fake")

. "$(dirname "$0")/../lib/serve.sh"

disk_root=$(mktemp -d "${TMPDIR:-/tmp}/tolv-claude-bench-XXXXXX")
shm_root=""
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ]; then
  shm_root=$(mktemp -d /dev/shm/tolv-claude-bench-XXXXXX)
fi
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  kill_naming "$disk_root/"
  [ -n "$shm_root" ] && kill_naming "$shm_root/"
  rm -rf "$disk_root"
  [ -n "$shm_root" ] && rm -rf "$shm_root"
}
trap cleanup EXIT

password="bench-pass-0123!"
now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk -v n="$1" 'BEGIN { printf "%.2f", n / 1e6 }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi; }
sha256() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }

# Starts PROGRAM serve on the root's configuration directory and waits (at
# most 20 s) for it; sets pid, port, origin and cookie.
start_service() { serve_start "$1" "$2" "claude accounts bench"; }
stop_service() { serve_stop; }
# One request; prints the body (with -w, STATUS SECONDS instead).
request() { session_request "$@"; }
timed_get() {
  curl -s -o /dev/null -w '%{time_total}\n' -H "Cookie: $cookie" --max-time 30 \
    "http://localhost:$port$1" | awk '{ printf "%d\n", $1 * 1e9 }'
}
create_account() {
  request POST /api/account/create \
    "{\"username\":\"bench\",\"password\":\"$password\",\"confirm_password\":\"$password\"}" >/dev/null
}

# The registry with n accounts, as a private file; due: usage never read.
write_registry() {
  local file=$1 n=$2 i id sep="" body=""
  for ((i = 1; i <= n; i++)); do
    id=$(printf '%024x' "$i")
    body+="$sep{\"number\":$i,\"id\":\"$id\",\"name\":\"user$i\",\"label\":\"User $i\",\"source\":\"managed\",\"enabled\":true,\"status\":\"ready\",\"email\":\"u$i@x.io\",\"organization\":\"Org\"}"
    sep=","
  done
  (umask 077 && printf '{"last_number":%d,"accounts":[%s],"scheduling":{"mode":"balanced","switch_policy":"ask"}}\n' \
    "$n" "$body" >"$file.tmp" && mv "$file.tmp" "$file")
}

# ---- 1: the usage panel pass ---------------------------------------------------------
panel_pass() {
  local root=$1 label=$2 i r t0 running cfg usr home
  cfg=$root/cfg
  usr=$root/usr-local
  home=$root/guest-home
  mkdir -p "$usr/libexec" "$home/.fake-claude-account/profiles" "$cfg"
  chmod 0700 "$home" "$cfg"
  install -m 0755 "$fake" "$usr/libexec/claude-account"
  for ((i = 1; i <= accounts_due; i++)); do
    printf '{"logged_in":true,"email":"u%d@x.io","organization":"Org","plan":"max","usage_status":"reported"}' \
      "$i" >"$home/.fake-claude-account/profiles/$(printf '%024x' "$i").json"
  done
  (umask 077 && printf '{"usr_local":"%s","home":"%s"}' "$usr" "$home" >"$cfg/standin-guest.json")
  (umask 077 && echo '{"account":"real"}' >"$cfg/harness.json")
  start_service "$harness" "$root"
  create_account
  request POST /api/start '{}' >/dev/null
  for ((i = 0; i < 3000; i++)); do
    request GET /api/status | grep -q '"ready":true' && break
    sleep 0.02
  done
  local ssh_config guest_host
  ssh_config=$(find "$cfg/state" -name ssh.config | head -1)
  guest_host=vuvu-$(basename "$(dirname "$ssh_config")")
  : >"$root/pass" && : >"$root/ref"
  for ((r = 0; r < panel_rounds; r++)); do
    write_registry "$cfg/claude-accounts.json" "$accounts_due"
    t0=$(now_ns)
    request POST /api/claude-accounts '{"action":"usage_panel"}' >/dev/null
    for ((i = 0; i < 3000; i++)); do
      running=$(request GET /api/claude-accounts | grep -o '"usage_panel_running":[a-z]*' || true)
      [ "$running" = '"usage_panel_running":false' ] && break
      sleep 0.02
    done
    echo $(($(now_ns) - t0)) >>"$root/pass"
    t0=$(now_ns)
    for ((i = 1; i <= accounts_due; i++)); do
      ssh -F "$ssh_config" -T "$guest_host" -- "exec /usr/local/libexec/claude-account usage $(printf '%024x' "$i") $(sha256 "u$i@x.io
Org")" >/dev/null
    done
    echo $(($(now_ns) - t0)) >>"$root/ref"
  done
  local pass ref ratio
  pass=$(median <"$root/pass")
  ref=$(median <"$root/ref")
  ratio=$(awk -v p="$pass" -v r="$ref" 'BEGIN { printf "%.3f", p / r }')
  if [ "$label" = tmpfs ]; then
    echo "usage panel pass ($label, $accounts_due accounts): $(ms "$pass") ms, reference $(ms "$ref") ms, ratio $ratio (goal <= 1.2: $(verdict "$ratio <= 1.2"))"
  else
    echo "usage panel pass ($label, $accounts_due accounts): $(ms "$pass") ms, reference $(ms "$ref") ms, ratio $ratio (report)"
  fi
  request POST /api/stop '{}' >/dev/null || true
  sleep 1
  stop_service
  kill_naming "$cfg/state"
}

if [ "$(id -u)" = 0 ]; then
  [ -n "$shm_root" ] && panel_pass "$shm_root/pass" tmpfs
  panel_pass "$disk_root/pass" disk
else
  echo "usage panel pass: skipped (the stand-in guest's files need root)"
fi

# ---- 2: the panel listing --------------------------------------------------------------
root=$disk_root/list
start_service "$tolv" "$root"
create_account
for n in 10 100 1000; do
  write_registry "$root/cfg/claude-accounts.json" "$n"
  : >"$root/panel" && : >"$root/floor" && : >"$root/jq"
  for ((r = 0; r < list_rounds; r++)); do
    timed_get /api/claude-accounts >>"$root/panel"
    timed_get /api/account >>"$root/floor"
    if command -v jq >/dev/null; then
      t0=$(now_ns)
      jq -c . "$root/cfg/claude-accounts.json" >/dev/null
      echo $(($(now_ns) - t0)) >>"$root/jq"
    fi
  done
  line="panel listing ($n accounts): $(ms "$(median <"$root/panel")") ms; GET /api/account $(ms "$(median <"$root/floor")") ms"
  if [ -s "$root/jq" ]; then
    line+="; jq -c . $(ms "$(median <"$root/jq")") ms"
  else
    line+="; jq not installed"
  fi
  echo "$line"
done
stop_service
