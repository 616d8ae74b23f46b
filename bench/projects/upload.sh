#!/usr/bin/env bash
# The file upload route into a guest desktop session, against its floor,
# side by side in one run with the stand-in guest (needs root):
#
#  1. `tolv-client upload-files --json desktop ID FILE` against the test
#     harness's full service: the client streams the file to the service,
#     the service passes it through the metadata cleaning (a file of
#     random bytes passes unchanged) into `sudo ... curl --upload-file -`
#     in the guest, which hands it to the stand-in desktop file service
#     (tests/fixtures/desktop_files_guest) on its Unix socket;
#  2. the floor: `ssh -F <instance>/ssh.config vuvu-<instance> 'cat > FILE'`
#     of the same file into the same guest folder.
#
# BENCH_UPLOAD_BYTES (256 MiB) of random bytes, BENCH_ROUNDS (5) rounds with
# the two paths taking turns; each path's figure is the median round. Every
# delivered file is checked for its size and removed after its round. Goal:
# the route at least 0.6 times the floor's throughput. Reported too: the
# service's own CPU time (user + system, /proc/PID/stat, its children not
# counted) per GiB uploaded.
#
#   bench/projects/upload.sh [FULLMODE-HARNESS] [TOLV-CLIENT]
#
# It builds nothing: give it release builds (make bench passes its own). The
# service runs in a temporary HOME and configuration directory removed on
# the way out; every loop and wait is bounded.
set -euo pipefail

harness=${1:-build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness}
client=${2:-build/bench/cmd/tolv-client/tolv-client}
rounds=${BENCH_ROUNDS:-5}
bytes=${BENCH_UPLOAD_BYTES:-268435456}

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve.sh"
need_programs "upload bench" "$harness" "$client"
need_root "upload bench"
command -v curl >/dev/null || { echo "upload bench: curl is missing" >&2; exit 1; }
harness=$(abs_path "$harness")
client=$(abs_path "$client")
guest_files=$here/../../tests/fixtures/desktop_files_guest

root=$(mktemp -d "${TMPDIR:-/tmp}/tolv-upload-bench-XXXXXX")
pid=""
trap 'serve_cleanup "$root"' EXIT

password="bench-pass-0123!"
session=/run/desktop-session
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }

cfg=$root/cfg
mkdir -p "$cfg" "$root/guest-home"
chmod 0700 "$cfg"
cp -r "$guest_files" "$root/usr-local"
(umask 077 && printf '{"home":"%s","usr_local":"%s"}' "$root/guest-home" "$root/usr-local" \
  >"$cfg/standin-guest.json")
(umask 077 && echo '{"account":"real","terminals":"real","projects":"real"}' >"$cfg/harness.json")
serve_start "$harness" "$root" "upload bench"
start_standin_guest "upload bench" "$cfg" "$password"
guest() { ssh -F "$ssh_config" "$guest_host" "$@"; }

# The default desktop session's file service, as the work user.
guest "set -e; mkdir -p /home/tolv /run/standin-units $session; chown tolv /home/tolv $session;
  echo active > /run/standin-units/desktop-session.service;
  setsid sudo -u tolv -H /usr/local/libexec/desktop-files --serve $session/files.sock \
    >/dev/null 2>&1 </dev/null &
  for i in \$(seq 100); do [ -S $session/files.sock ] && exit 0; sleep 0.1; done; exit 1" ||
  { echo "upload bench: the desktop file service did not start" >&2; exit 1; }

file=$root/payload.bin
head -c "$bytes" /dev/urandom >"$file"

guest_size() { guest "stat -c %s '$1' 2>/dev/null || echo missing"; }

# One upload through the route; prints its seconds, adds the service's CPU
# ticks to cpu_total.
on_route() {
  local id t0 t1 c0 c1 out size
  id=$(session_request POST /api/input/files/start '{"target":"desktop","id":"","kind":"drop"}' |
    sed -n 's/.*"id":"\([0-9a-f-]\{36\}\)".*/\1/p')
  [ -n "$id" ] || { echo "upload bench: no file request" >&2; exit 1; }
  c0=$(cpu_ticks "$pid")
  t0=$(now)
  out=$(env -i "HOME=$root/home" "TOLV_CONFIG=$cfg/config.json" LANG=C PATH=/usr/bin:/bin \
    "$client" upload-files --json desktop "$id" "$file")
  t1=$(now)
  c1=$(cpu_ticks "$pid")
  [ "$out" = '{"ok":true,"count":1,"paths":[]}' ] || { echo "upload bench: upload failed: $out" >&2; exit 1; }
  size=$(guest_size "$session/received/$id/payload.bin")
  [ "$size" = "$bytes" ] || { echo "upload bench: the route delivered $size bytes" >&2; exit 1; }
  session_request POST /api/input/files/finish "{\"target\":\"desktop\",\"id\":\"$id\"}" >/dev/null
  guest "rm -rf '$session/received/$id'"
  cpu_total=$((cpu_total + c1 - c0))
  elapsed "$t0" "$t1"
}

# Reported beside them: the guest's part of the route alone, the same
# `curl --upload-file -` into the stand-in file service that the service
# starts, fed by plain ssh; prints its seconds.
on_guest() {
  local id t0 t1 size
  id=$(guest "curl -s --unix-socket $session/files.sock -X POST --data '{\"kind\":\"drop\"}' http://localhost/start" |
    sed -n 's/.*"id": *"\([0-9a-f-]\{36\}\)".*/\1/p')
  [ -n "$id" ] || { echo "upload bench: no file request of the guest service" >&2; exit 1; }
  t0=$(now)
  guest "curl -s --unix-socket $session/files.sock -X POST --upload-file - 'http://localhost/upload?id=$id&name=payload.bin'" \
    <"$file" >/dev/null
  t1=$(now)
  size=$(guest_size "$session/received/$id/payload.bin")
  [ "$size" = "$bytes" ] || { echo "upload bench: the guest service received $size bytes" >&2; exit 1; }
  guest "curl -s --unix-socket $session/files.sock -X POST --data '{\"id\":\"$id\"}' http://localhost/finish; rm -rf '$session/received/$id'" >/dev/null
  elapsed "$t0" "$t1"
}

# One copy through plain ssh into the same guest folder; prints its seconds.
on_floor() {
  local t0 t1 size
  guest "mkdir -p $session/received/floor"
  t0=$(now)
  guest "cat > $session/received/floor/payload.bin" <"$file"
  t1=$(now)
  size=$(guest_size "$session/received/floor/payload.bin")
  [ "$size" = "$bytes" ] || { echo "upload bench: the floor delivered $size bytes" >&2; exit 1; }
  guest "rm -rf $session/received/floor"
  elapsed "$t0" "$t1"
}

: >"$root/route" && : >"$root/floor" && : >"$root/guest"
cpu_total=0
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then
    on_route >>"$root/route"
    on_floor >>"$root/floor"
    on_guest >>"$root/guest"
  else
    on_guest >>"$root/guest"
    on_floor >>"$root/floor"
    on_route >>"$root/route"
  fi
done

mib=$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')
echo "upload bench: $rounds rounds of $mib MiB into the guest desktop file service; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
tr=$(median <"$root/route")
tf=$(median <"$root/floor")
rate() { awk -v m="$mib" -v s="$1" 'BEGIN { printf "%.1f", m / s }'; }
printf '  route  upload-files -> service -> guest file service  %s MiB/s (median of %d; %s)\n' \
  "$(rate "$tr")" "$rounds" "$(tr '\n' ' ' <"$root/route" | sed 's/ $//')"
printf '  floor  ssh cat > FILE                                  %s MiB/s (median of %d; %s)\n' \
  "$(rate "$tf")" "$rounds" "$(tr '\n' ' ' <"$root/floor" | sed 's/ $//')"
printf '  guest  ssh curl --upload-file - -> guest file service %s MiB/s (median of %d; %s)\n' \
  "$(rate "$(median <"$root/guest")")" "$rounds" "$(tr '\n' ' ' <"$root/guest" | sed 's/ $//')"
ratio=$(awk -v r="$tr" -v f="$tf" 'BEGIN { printf "%.2f", f / r }')
echo "  route/floor ${ratio}x throughput (goal >= 0.6: $(verdict "$ratio >= 0.6"))"
hz=$(getconf CLK_TCK)
awk -v t="$cpu_total" -v hz="$hz" -v b="$bytes" -v r="$rounds" \
  'BEGIN { printf "  service CPU: %.2f s per GiB uploaded\n", t / hz / (b * r / 1073741824) }'
serve_stop
