#!/usr/bin/env bash
# The terminal round trip and the display frame rate over the real guest
# (QEMU under the machine's accelerator, TCG here) side by side in one run
# with the same two measures over the stand-in guest (OpenSSH sshd in
# namespaces of this computer: no VM at all), so that their ratio shows the
# floor the VM itself sets. Both go through the real service's own routes,
# as the page uses them, with the same client (real_suite_client.py):
#
#  - terminal round trip: a shell terminal (POST /api/terminals) whose
#    stream (WebSocket) runs `stty raw -echo; exec cat`; BENCH_ECHO_KEYS
#    (200) single keystrokes, each after the last came back; medians and
#    p90 over all rounds. The same keystrokes over a bare `ssh -tt` of the
#    instance's own ssh.config (no service) are measured too, so that the
#    service's share and the guest's share can be told apart.
#  - display frame rate: GET /api/vnc (the WebSocket the page's viewer
#    opens), full-screen updates asked one after the other for
#    BENCH_FRAME_SECONDS (10), raw (pixels only: the link) and ZRLE
#    (compressed by the guest's VNC server: the guest's CPU), frames a
#    second, medians of the rounds. The same over a bare `ssh -L` forward
#    of the guest's display port (no service) tells the service's share of
#    a frame from the link's and the guest's. The stand-in's display is an
#    Xtigervnc of this computer run inside the stand-in guest on its
#    display port, with the real guest's screen size.
#
#   bench/guest/real_suite.sh REAL_DIR [FULLMODE-HARNESS]
#
# REAL_DIR is a folder the real-guest suite kept (TOLV_REAL_GUEST=1
# TOLV_REAL_GUEST_DIR=REAL_DIR ./tests/e2e_realguest_tests once): its
# bin/tolv, cfg (the Linux system installed, the account made with the
# suite's password, BENCH_REAL_PASSWORD) and roots.pem. The guest must not
# be running; the bench starts `tolv serve` there (BENCH_REAL_TOLV, when
# set, instead of the folder's bin/tolv: a newer build for the same
# folder, with a copy of the folder's bin/mihomo beside it, not a link), unlocks, starts the environment through POST /api/start (a warm
# start; the suite's exit site is not there, so the start's network check
# may fail: the environment is up all the same) and stops it at the end. The stand-in service runs in a
# temporary folder removed on the way out.
#
# Run it pinned to the benchmark cores: `taskset -c 7-10 bench/guest/real_suite.sh ...`
# (QEMU, the services and the client all inherit the set). BENCH_ROUNDS (3)
# rounds, the two guests interleaved. Needs root (the stand-in guest), curl,
# python3 with the cryptography module (VNC authentication), Xtigervnc and
# vncpasswd. It builds nothing.
set -euo pipefail

real=${1:?usage: real_suite.sh REAL_DIR [FULLMODE-HARNESS]}
harness=${2:-build/test/tests/fixtures/fullmode_harness/tolv-fullmode-harness}
rounds=${BENCH_ROUNDS:-3}
keys=${BENCH_ECHO_KEYS:-200}
frame_seconds=${BENCH_FRAME_SECONDS:-10}
real_password=${BENCH_REAL_PASSWORD:-real guest service 8}
# BENCH_GUESTS ("real standin") leaves one out while the bench itself is
# being mended; the stand-in's display then has BENCH_DISPLAY_SIZE.
guests=${BENCH_GUESTS:-real standin}
label="real-guest bench"
here=$(cd "$(dirname "$0")" && pwd)
client=$here/real_suite_client.py

. "$here/../lib/serve.sh"
need_root "$label"
real=$(cd "$real" && pwd)
real_tolv=${BENCH_REAL_TOLV:-$real/bin/tolv}
need_programs "$label" "$harness"
[[ " $guests " != *" real "* ]] || need_programs "$label" "$real_tolv"
harness=$(abs_path "$harness")
for tool in curl ssh Xtigervnc vncpasswd; do
  command -v "$tool" >/dev/null || { echo "$label: $tool is missing" >&2; exit 1; }
done
python3 -c 'import cryptography' 2>/dev/null || { echo "$label: python3 lacks cryptography" >&2; exit 1; }
[[ " $guests " != *" real "* ]] || [ -d "$real/cfg/state" ] ||
  { echo "$label: $real holds no prepared environment" >&2; exit 1; }

standin=$(mktemp -d "${TMPDIR:-/tmp}/tolv-real-suite-bench-XXXXXX")
out=$standin/figures
mkdir -p "$out"
# pid/port/origin/cookie of each service, kept apart.
real_pid="" standin_pid="" real_forward="" standin_forward=""
forwards=()
cleanup() {
  local f
  for f in "${forwards[@]}"; do kill -TERM "$f" 2>/dev/null || true; done
  if [ -n "$real_pid" ] && kill -0 "$real_pid" 2>/dev/null; then
    use_real
    session_request POST /api/stop '{}' >/dev/null 2>&1 || true
    for ((i = 0; i < 600; i++)); do
      session_request GET /api/status 2>/dev/null | grep -q '"running":true' || break
      sleep 0.5
    done
    kill -TERM "$real_pid" 2>/dev/null || true
    wait "$real_pid" 2>/dev/null || true
  fi
  if [ -n "$standin_pid" ]; then
    use_standin
    serve_cleanup "$standin"
  else
    rm -rf "$standin"
  fi
  rm -f "$real/serve.err"
  [ -z "${xdisplay:-}" ] || rm -f "/tmp/.X$xdisplay-lock" "/tmp/.X11-unix/X$xdisplay"
}
trap cleanup EXIT

use_real() { pid=$real_pid port=$real_port origin=$real_origin cookie=$real_cookie; }
use_standin() { pid=$standin_pid port=$standin_port origin=$standin_origin cookie=$standin_cookie; }
median_of() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
p90_of() { sort -n "$1" | awk '{ v[NR] = $1 } END { i = int(NR * 0.9 + 0.5); if (i < 1) i = 1; print v[i] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }

echo "$label: $(nproc) cores, affinity $(taskset -pc $$ | sed 's/.*: //'), load $(cut -d' ' -f1-3 /proc/loadavg)"

# The page's viewer opens the stream again when it is refused (showing the
# browser window can outlast the service's wait on a slow guest): so does
# the bench, ten times at most, three seconds apart.
vnc_client() {
  local n
  for ((n = 0; n < 10; n++)); do
    [ "$n" = 0 ] || sleep 3
    python3 "$client" frames "$port" "$origin" "$cookie" "$@" 2>"$standin/vnc.err" && return 0
  done
  echo "$label: the display stream: $(cat "$standin/vnc.err")" >&2
  return 1
}
# ---- The real guest ------------------------------------------------------------
size=${BENCH_DISPLAY_SIZE:-1280x800}
if [[ " $guests " == *" real "* ]]; then
SERVE_ENV="SSL_CERT_FILE=$real/roots.pem" serve_start "$real_tolv" "$real" "$label"
real_pid=$pid real_port=$port real_origin=$origin real_cookie=$cookie
unlocked=$(session_request POST /api/account/unlock "{\"password\":\"$real_password\"}")
[[ $unlocked == *error* ]] && { echo "$label: unlock: $unlocked" >&2; exit 1; }
t0=$(date +%s.%N)
session_request POST /api/start '{}' >/dev/null
ready=0
for ((i = 0; i < 1800; i++)); do
  status=$(session_request GET /api/status || true)
  # Ready, or the start ended with the environment up while its network
  # check failed (the exit site of the suite is not there).
  state=$(python3 -c 'import json, sys
try:
    s = json.loads(sys.stdin.read())
except ValueError:
    s = {}
job = s.get("job") or {}
if s.get("ready"):
    print("ready")
elif job.get("kind") == "start" and not job.get("running", True):
    print("ended " + str(job.get("error", "")))' <<<"$status")
  case $state in
    ready) ready=1; break ;;
    ended*) echo "$label: the start ended: ${state#ended }"; ready=1; break ;;
  esac
  sleep 1
done
[ "$ready" = 1 ] || { echo "$label: the real guest did not start: $status" >&2; exit 1; }
echo "$label: real guest started in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }') s"
real_ssh=$(find "$real/cfg/state" -name ssh.config | head -1)
real_host=vuvu-$(basename "$(dirname "$real_ssh")")
real_vnc=$(ssh -F "$real_ssh" "$real_host" 'cat "$HOME/.config/workbench/browser-password"' 2>/dev/null || echo -)
use_real
size=$(vnc_client "$real_vnc" 0 raw | awk '{ print $8 "x" $10 }')
[[ $size =~ ^[0-9]+x[0-9]+$ ]] || { echo "$label: the real guest's display did not answer" >&2; exit 1; }
fi

# ---- The stand-in guest, its display the same size -----------------------------
if [[ " $guests " == *" standin "* ]]; then
mkdir -p -m 0700 "$standin/cfg" "$standin/guest-home"
(umask 077 && printf '{"home":"%s"}' "$standin/guest-home" >"$standin/cfg/standin-guest.json")
(umask 077 && echo '{"account":"real","terminals":"real"}' >"$standin/cfg/harness.json")
serve_start "$harness" "$standin" "$label"
standin_pid=$pid standin_port=$port standin_origin=$origin standin_cookie=$cookie
start_standin_guest "$label" "$standin/cfg" "bench-pass-0123!"
standin_ssh=$ssh_config standin_host=$guest_host
standin_vnc=benchvnc
printf '%s\n' "$standin_vnc" | vncpasswd -f >"$standin/vncpasswd"
chmod 0644 "$standin/vncpasswd"
# A display number no X server of this computer holds (the stand-in shares
# its /tmp); its lock and socket are removed on the way out.
for ((xdisplay = 47; xdisplay < 100; xdisplay++)); do
  [ -e "/tmp/.X$xdisplay-lock" ] || [ -e "/tmp/.X11-unix/X$xdisplay" ] || break
done
ssh -F "$standin_ssh" "$standin_host" "setsid Xtigervnc :$xdisplay -geometry $size -depth 24 -rfbport 15900 -localhost \
  -SecurityTypes VncAuth -PasswordFile $standin/vncpasswd -nolisten tcp >$standin/xvnc.log 2>&1 </dev/null &
  for i in \$(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/15900) 2>/dev/null && exit 0; sleep 0.1; done; exit 1" ||
  { echo "$label: the stand-in's display did not start: $(cat "$standin/xvnc.log" 2>/dev/null)" >&2; exit 1; }
fi

# ---- The measures, interleaved -------------------------------------------------
terminal_echo() {  # prints the client's lines
  local id="" answer i
  # A refusal while the guest is busy (409) is asked again, as a person
  # would, for a minute at most.
  for ((i = 0; i < 30; i++)); do
    [ "$i" = 0 ] || sleep 2
    answer=$(session_request POST /api/terminals '{"kind":"shell"}' || true)
    id=$(sed -n 's/.*"id":"\([0-9a-f]\{32\}\)".*/\1/p' <<<"$answer")
    [ -z "$id" ] || break
  done
  [ -n "$id" ] || { echo "$label: no terminal: $answer" >&2; exit 1; }
  python3 "$client" echo "$port" "$origin" "$cookie" "$id" "$keys"
  session_request DELETE "/api/terminals/$id" >/dev/null
}
# The same keystrokes over a bare ssh -tt in a pseudo terminal of its own.
ssh_echo() {
  python3 - "$1" "$2" "$keys" <<'EOF'
import os, pty, select, sys, time
cfg, host, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
pid, fd = pty.fork()
if pid == 0:
    os.execvp("ssh", ["ssh", "-tt", "-F", cfg, host, "stty raw -echo; printf 'RE''ADY\\n'; exec cat"])
import tty
tty.setraw(fd)
def read(want, limit=60):
    got, end = b"", time.time() + limit
    while want not in got:
        if not select.select([fd], [], [], max(0, end - time.time()))[0]:
            sys.exit("ssh echo: no answer")
        got += os.read(fd, 65536)
    return got
read(b"READY")
time.sleep(0.2)
while select.select([fd], [], [], 0)[0]:
    os.read(fd, 65536)
for i in range(n):
    key = bytes([97 + i % 26])
    start = time.perf_counter_ns()
    os.write(fd, key)
    read(key)
    print((time.perf_counter_ns() - start) // 1000, flush=True)
os.kill(pid, 9)
EOF
}
frame_rate() {  # guest password encoding -> frames a second, and MB a second
  vnc_client "$1" "$frame_seconds" "$2" | awk '{ printf "%.2f %.2f\n", $2 / $4, $6 / $4 / 1e6 }'
}
# The guest's display port on a local port through a bare ssh -L of the
# instance's ssh.config; sets the variable VAR to the local port.
display_forward() {  # ssh.config host VAR
  local local_port i
  local_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  ssh -F "$1" -N -o ExitOnForwardFailure=yes -L "127.0.0.1:$local_port:127.0.0.1:15900" "$2" \
    </dev/null >/dev/null 2>"$standin/forward.err" &
  forwards+=("$!")
  for ((i = 0; i < 600; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$local_port") 2>/dev/null; then
      printf -v "$3" '%s' "$local_port"
      return 0
    fi
    sleep 0.1
  done
  echo "$label: the display forward did not open: $(cat "$standin/forward.err")" >&2
  exit 1
}
bare_frame_rate() {  # local port, password, encoding -> frames a second, and MB a second
  python3 "$client" frames-tcp "$1" "$2" "$frame_seconds" "$3" |
    awk '{ printf "%.2f %.2f\n", $2 / $4, $6 / $4 / 1e6 }'
}
[[ " $guests " != *" real "* ]] || display_forward "$real_ssh" "$real_host" real_forward
[[ " $guests " != *" standin "* ]] || display_forward "$standin_ssh" "$standin_host" standin_forward

for g in real standin; do
  : >"$out/echo-$g" && : >"$out/ssh-$g"
  for e in raw zrle; do
    : >"$out/fps-$g-$e" && : >"$out/mbs-$g-$e" && : >"$out/barefps-$g-$e" && : >"$out/barembs-$g-$e"
  done
done
for ((r = 1; r <= rounds; r++)); do
  for g in $guests; do
    "use_$g"
    terminal_echo >>"$out/echo-$g"
    if [ "$g" = real ]; then ssh_echo "$real_ssh" "$real_host" >>"$out/ssh-$g"; pass=$real_vnc
      forward=$real_forward; else
      ssh_echo "$standin_ssh" "$standin_host" >>"$out/ssh-$g"; pass=$standin_vnc
      forward=$standin_forward; fi
    for e in raw zrle; do
      read -r fps mbs < <(frame_rate "$pass" "$e")
      echo "$fps" >>"$out/fps-$g-$e"
      echo "$mbs" >>"$out/mbs-$g-$e"
      read -r fps mbs < <(bare_frame_rate "$forward" "$pass" "$e")
      echo "$fps" >>"$out/barefps-$g-$e"
      echo "$mbs" >>"$out/barembs-$g-$e"
    done
  done
  echo "$label: round $r of $rounds done"
done

ms() { awk -v n="$1" 'BEGIN { printf "%.2f", n / 1000 }'; }
echo "$label: $rounds rounds, $keys keystrokes and ${frame_seconds} s of frames each; display $size"
printf '  %-44s %12s %12s %8s\n' measure "real guest" "stand-in" ratio
for m in echo ssh; do
  name="terminal round trip (service)"; [ "$m" = ssh ] && name="keystroke round trip (bare ssh -tt)"
  a=$(median_of "$out/$m-real") b=$(median_of "$out/$m-standin")
  printf '  %-44s %9s ms %9s ms %8s\n' "$name, median" "$(ms "$a")" "$(ms "$b")" "$(ratio "$a" "$b")"
  a=$(p90_of "$out/$m-real") b=$(p90_of "$out/$m-standin")
  printf '  %-44s %9s ms %9s ms %8s\n' "$name, p90" "$(ms "$a")" "$(ms "$b")" "$(ratio "$a" "$b")"
done
for e in raw zrle; do
  for m in "" bare; do
    name="display frames, $e (service)"; [ "$m" = bare ] && name="display frames, $e (bare ssh -L)"
    a=$(median_of "$out/${m}fps-real-$e") b=$(median_of "$out/${m}fps-standin-$e")
    printf '  %-44s %8s f/s %8s f/s %8s\n' "$name" "$a" "$b" "$(ratio "$a" "$b")"
    a=$(median_of "$out/${m}mbs-real-$e") b=$(median_of "$out/${m}mbs-standin-$e")
    printf '  %-44s %7s MB/s %7s MB/s %8s\n' "${name/frames/bytes}" "$a" "$b" "$(ratio "$a" "$b")"
  done
done
# Where the time goes: the service's own share of a keystroke is the
# difference to the bare ssh -tt of the same guest; of a frame, the
# difference of the frame times through the service and over the bare
# forward.
for g in real standin; do
  a=$(median_of "$out/echo-$g") b=$(median_of "$out/ssh-$g")
  echo "  $g: the service adds $(ms "$(awk -v a="$a" -v b="$b" 'BEGIN { print a - b }')") ms to the bare ssh -tt's $(ms "$b") ms a keystroke"
  for e in raw zrle; do
    a=$(median_of "$out/fps-$g-$e") b=$(median_of "$out/barefps-$g-$e")
    awk -v g="$g" -v e="$e" -v a="$a" -v b="$b" 'BEGIN {
      if (a > 0 && b > 0) printf "  %s: a %s frame takes %.1f ms through the service, %.1f ms over the bare forward (the service: %.1f ms)\n", g, e, 1000 / a, 1000 / b, 1000 / a - 1000 / b }'
  done
done
