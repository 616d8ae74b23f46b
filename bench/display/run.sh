#!/usr/bin/env bash
# The display stream and the clipboard archives against their references,
# on the test harness's full service with the stand-in guest (OpenSSH sshd
# in its namespaces; needs root).
#
# Display stream, three paths to the same guest port (127.0.0.1:15900 in
# the guest, where socat runs the measure's peer), interleaved round by
# round (BENCH_ROUNDS, 5; medians):
#  1. the service: a WebSocket of GET /api/vnc -> service -> ssh -W;
#  2. websockify (Debian's) on loopback, bridging the same client to an
#     `ssh -N -L` forward of the same guest;
#  3. the floor: the same bytes through a bare `ssh -W 127.0.0.1:15900`
#     child, no WebSocket.
# Measures: BENCH_DISPLAY_BYTES (256 MiB) guest -> page and page -> guest;
# goals, each direction, at least 0.85x the floor and 0.95x websockify's
# throughput. The median 64-byte echo round trip (BENCH_ECHOES, 200 per
# round); goal at most 1.0x websockify's.
#
# Clipboard archives, a BENCH_CLIPBOARD_BYTES (512 MiB) file of random
# bytes:
#  - `clipboard-files receive` against `ssh ... tar -c | tar -x` into the
#    same folder (goal at most 1.25x);
#  - `clipboard-files send` against `tar -c | ssh ... tar -x` (goal at most
#    1.6x: the file is cleaned twice, the service's cleaning feeding the
#    guest's agent as it goes).
#
# Audio (GET /api/audio with permessage-deflate offered, a PulseAudio
# server in the guest laid out as the provisioning leaves it), reported:
# the bytes on the wire per minute of silence and of a tone against the
# 11.52 MB a minute of raw PCM (48,000 Hz, 2 channels, 16 bits), measured
# over BENCH_AUDIO_SECONDS (20) each; and the service's CPU time per
# stream-minute next to that of the guest's own parec recording it.
#
#   bench/display/run.sh [FULLMODE-HARNESS] [DISPLAY-CLIENT] [TOLV-CLIENT]
#
# BENCH_PARTS (default "display clipboard audio") picks the measures.
# It builds nothing: give it release builds (make bench passes its own).
# The service runs in a temporary HOME and configuration directory removed
# on the way out; so are the guest's copies and the folders its clipboard
# agent unpacked the sent archives into (the guest's /tmp is this
# machine's). Every loop and wait is bounded.
set -euo pipefail

harness=${1:-build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness}
client=${2:-build/bench/bench/display/display_client}
tolv_client=${3:-build/bench/cmd/tolv-client/tolv-client}
rounds=${BENCH_ROUNDS:-5}
bytes=${BENCH_DISPLAY_BYTES:-268435456}
echoes=${BENCH_ECHOES:-200}
clip_bytes=${BENCH_CLIPBOARD_BYTES:-536870912}
audio_seconds=${BENCH_AUDIO_SECONDS:-20}
parts=" ${BENCH_PARTS:-display clipboard audio} "
wants() { [[ "$parts" == *" $1 "* ]]; }
label="display bench"

. "$(dirname "$0")/../lib/serve.sh"
need_programs "$label" "$harness" "$client" "$tolv_client"
need_root "$label"
for tool in socat websockify ssh tar; do
  command -v "$tool" >/dev/null || { echo "$label: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
harness=$(abs_path "$harness")
client=$(abs_path "$client")
tolv_client=$(abs_path "$tolv_client")

root=$(mktemp -d "${TMPDIR:-/tmp}/tolv-display-bench-XXXXXX")
fwd_pid=""
ws_pid=""
# The file the clipboard measure sends; the folders the guest's agent
# unpacks it into (tmp/clipboard-*) are found by its name and removed with
# the agent's ownership records of them.
payload=display-bench-payload.bin
guest_tmp=${TMPDIR:-/tmp}
remove_imports() {
  local dir rec
  for dir in "$guest_tmp"/clipboard-*/; do
    dir=${dir%/}
    [ -f "$dir/$payload" ] && [ ! -L "$dir" ] || continue
    for rec in "$guest_tmp"/clipboard-ownership-*/*.json; do
      [ -f "$rec" ] && grep -qF "\"directory\": \"$dir\"" "$rec" 2>/dev/null || continue
      rm -f "$rec" "${rec%.json}.lock"
    done
    rm -rf "$dir"
  done
}
cleanup() {
  [ -n "$ws_pid" ] && kill "$ws_pid" 2>/dev/null || true
  [ -n "$fwd_pid" ] && kill "$fwd_pid" 2>/dev/null || true
  remove_imports
  serve_cleanup "$root"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }
median_of() { median $(cat "$1"); }

cfg=$root/cfg
mkdir -p "$cfg"
chmod 0700 "$cfg"
(umask 077 && echo '{"account":"real"}' >"$cfg/harness.json")
serve_start "$harness" "$root" "$label"
start_standin_guest "$label" "$cfg" "bench-pass-0123!"
in_guest() { ssh -F "$ssh_config" "$guest_host" "$@"; }

# The guest's peer on its 127.0.0.1:15900: one socat, a new COMMAND for
# every connection; the one before it is ended.
peer() {
  in_guest "kill \"\$(cat /run/display-bench-peer.pid 2>/dev/null)\" 2>/dev/null; sleep 0.1
    setsid socat TCP-LISTEN:15900,bind=127.0.0.1,reuseaddr,fork SYSTEM:'$1' >/dev/null 2>&1 </dev/null &
    echo \$! >/run/display-bench-peer.pid
    for i in \$(seq 100); do socat -u OPEN:/dev/null TCP:127.0.0.1:15900 2>/dev/null && exit 0; sleep 0.05; done
    exit 1"
}

bench_display() {
  # websockify in front of an ssh -N -L forward of the guest's port.
  lport=$(free_port)
  wport=$(free_port)
  ssh -N -F "$ssh_config" -o ExitOnForwardFailure=yes -L "127.0.0.1:$lport:127.0.0.1:15900" "$guest_host" &
  fwd_pid=$!
  websockify "127.0.0.1:$wport" "127.0.0.1:$lport" >"$root/websockify.log" 2>&1 &
  ws_pid=$!
  for ((i = 0; i < 200; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$wport") 2>/dev/null && break
    sleep 0.05
  done
  dpkg_version=$(dpkg-query -W -f '${Version}' websockify 2>/dev/null || echo unknown)

  on_service() { "$client" "$@" ws "$port" /api/vnc "$origin" "$cookie"; }
  on_websockify() { "$client" "$@" ws "$wport" / - -; }
  on_floor() { "$client" "$@" pipe ssh -F "$ssh_config" -W 127.0.0.1:15900 "$guest_host"; }
  paths=(service websockify floor)

  measure() { # NAME PEER-COMMAND MEASURE ARG
    local name=$1 command=$2 m=$3 a=$4 p r
    peer "$command"
    for p in "${paths[@]}"; do : >"$root/$name-$p"; done
    for ((r = 0; r < rounds; r++)); do
      for p in "${paths[@]}"; do "on_$p" "$m" "$a" >>"$root/$name-$p"; done
    done
  }
  measure down "head -c $bytes /dev/zero" down "$bytes"
  measure up "head -c $bytes >/dev/null; printf k" up "$bytes"
  measure echo "exec cat" echo "$echoes"

  echo "display bench: $rounds rounds, $((bytes / 1048576)) MiB each way, $echoes echoes a round; websockify $dpkg_version; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
  for dir in down up; do
    for p in "${paths[@]}"; do
      printf '  %-4s %-10s %s MB/s\n' "$dir" "$p" "$(mbps "$bytes" "$(median_of "$root/$dir-$p")")"
    done
    s=$(median_of "$root/$dir-service")
    w=$(median_of "$root/$dir-websockify")
    f=$(median_of "$root/$dir-floor")
    to_floor=$(ratio "$f" "$s")
    to_ws=$(ratio "$w" "$s")
    echo "  $dir: service/floor ${to_floor}x (goal >= 0.85: $(verdict "$to_floor >= 0.85")), service/websockify ${to_ws}x (goal >= 0.95: $(verdict "$to_ws >= 0.95"))"
  done
  for p in "${paths[@]}"; do
    printf '  echo %-10s median %s us\n' "$p" "$(median_of "$root/echo-$p")"
  done
  e=$(ratio "$(median_of "$root/echo-service")" "$(median_of "$root/echo-websockify")")
  ef=$(ratio "$(median_of "$root/echo-service")" "$(median_of "$root/echo-floor")")
  echo "  echo: service/websockify ${e}x (goal <= 1.0: $(verdict "$e <= 1.0")), service/floor ${ef}x"
  kill "$ws_pid" "$fwd_pid" 2>/dev/null || true
  ws_pid=""
  fwd_pid=""
}

bench_clipboard() {
  # Clipboard archives: one file of random bytes, sent and received through
  # the command, and the same bytes through tar over the guest's ssh.
  clip() {
    env -i "HOME=$root/home" "TOLV_CONFIG=$root/cfg/config.json" LANG=C PATH=/usr/bin:/bin \
      "$tolv_client" clipboard-files --json "$@"
  }
  # Runs a command, its output into $root/out; appends its seconds to FILE.
  timed() {
    local file=$1 t0 t1
    shift
    t0=$(date +%s.%N)
    "$@" >"$root/out"
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >>"$file"
  }
  # The JSON string field of $root/out, or the bench ends with what it says.
  field() {
    local v
    v=$(sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" "$root/out")
    [ -n "$v" ] || { echo "$label: no $1 in $(cat "$root/out")" >&2; exit 1; }
    echo "$v"
  }
  tar_to_guest() {
    tar -c -C "$src" "$payload" |
      in_guest "rm -rf /tmp/display-bench-in && mkdir /tmp/display-bench-in && tar -x -C /tmp/display-bench-in"
  }
  tar_from_guest() {
    rm -rf "$root/tar-dest" && mkdir "$root/tar-dest"
    in_guest "tar -c -C /home/tolv/bench-src $payload" | tar -x -C "$root/tar-dest"
  }
  src=$root/clip-src
  mkdir -p "$src"
  head -c "$clip_bytes" /dev/urandom >"$src/$payload"
  in_guest "mkdir -p /home/tolv/bench-src && head -c $clip_bytes /dev/urandom >/home/tolv/bench-src/$payload"
  : >"$root/send-clip" && : >"$root/send-tar" && : >"$root/recv-clip" && : >"$root/recv-tar"
  for ((r = 0; r < rounds; r++)); do
    timed "$root/send-clip" clip send "$src/$payload"
    id=$(field files)
    timed "$root/recv-clip" clip receive "$id"
    clip cache "{\"action\":\"release\",\"cache_id\":\"$(field cache_id)\"}" >/dev/null
    clip release "$id" >/dev/null
    remove_imports
    timed "$root/send-tar" tar_to_guest
    timed "$root/recv-tar" tar_from_guest
  done
  in_guest "rm -rf /tmp/display-bench-in /home/tolv/bench-src"
  echo "clipboard archives: $((clip_bytes / 1048576)) MiB of random bytes, $rounds rounds"
  for k in send recv; do
    c=$(median_of "$root/$k-clip")
    t=$(median_of "$root/$k-tar")
    goal=1.25
    [ "$k" = send ] && goal=1.6
    r=$(ratio "$c" "$t")
    printf '  %-4s clipboard-files %.2f s, tar over ssh %.2f s: %sx (goal <= %s: %s)\n' \
      "$k" "$c" "$t" "$r" "$goal" "$(verdict "$r <= $goal")"
  done
}

bench_audio() {
  # Audio: the guest's sound server, then a stream of silence and one of a
  # square-wave tone played in the guest meanwhile.
  in_guest "set -e; install -d -m 0755 -o tolv /run/audio-output /home/tolv; cd /home/tolv
    setsid sudo -u tolv -H env XDG_RUNTIME_DIR=/run/audio-output pulseaudio -n --daemonize=no \
      --exit-idle-time=-1 --disable-shm=true \
      -L 'module-native-protocol-unix socket=/run/audio-output/native auth-anonymous=1' \
      -L 'module-null-sink sink_name=null rate=48000 channels=2 format=s16le' \
      >/run/display-bench-pulse.log 2>&1 </dev/null &
    for i in \$(seq 100); do [ -S /run/audio-output/native ] && exit 0; sleep 0.1; done
    cat /run/display-bench-pulse.log >&2; exit 1"
  parec_ticks() { in_guest 'for p in $(pgrep -x parec); do awk "{ print \$14 + \$15 }" /proc/$p/stat; done | awk "{ s += \$1 } END { print s + 0 }"'; }
  audio_run() { # NAME: one stream of audio_seconds; its wire bytes, and CPU ticks of the service and parec
    local name=$1 c0 c1 line
    c0=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    "$client" audio "$audio_seconds" ws "$port" /api/audio "$origin" "$cookie" >"$root/audio-$name" &
    local reader=$!
    sleep $((audio_seconds - 1))
    p1=$(parec_ticks)
    wait "$reader"
    c1=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    echo "$(cat "$root/audio-$name") $((c1 - c0)) $p1" >"$root/audio-$name"
  }
  audio_run silence
  # A loud square wave at 250 Hz, played into the null sink (the guest's
  # /tmp is this machine's, so the guest reads the file made here).
  /usr/bin/python3 -c 'import sys; sys.stdout.buffer.write((b"\xff\x3f\xff\x3f" * 96 + b"\x01\xc0\x01\xc0" * 96) * 250 * int(sys.argv[1]))' \
    $((audio_seconds + 5)) >"$root/tone.raw"
  in_guest "setsid sh -c 'sudo -u tolv pacat --server=unix:/run/audio-output/native --playback --raw \
    --format=s16le --rate=48000 --channels=2 --device=null <$root/tone.raw' >/dev/null 2>&1 </dev/null &"
  audio_run tone
  hz=$(getconf CLK_TCK)
  echo "audio: ${audio_seconds} s a stream; raw PCM is 11.52 MB a minute"
  for name in silence tone; do
    read -r wire frames service parec <"$root/audio-$name"
    awk -v w="$wire" -v f="$frames" -v s="$audio_seconds" -v c="$service" -v p="$parec" -v hz="$hz" -v n="$name" \
      'BEGIN { printf "  %-8s %.3f MB a minute on the wire (%.1f%% of raw PCM, %d messages); service CPU %.2f s, parec %.2f s per stream-minute\n",
               n, w * 60 / s / 1e6, w * 60 / s / 11.52e6 * 100, f, c / hz * 60 / s, p / hz * 60 / s }'
  done
}

wants display && bench_display
wants clipboard && bench_clipboard
wants audio && bench_audio
serve_stop
