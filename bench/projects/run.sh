#!/usr/bin/env bash
# Project shares in the guest against OpenSSH's sftp-server: the same sshfs
# slave mount inside the stand-in guest, over the same kind of `ssh -T`
# process, served on this computer by the confined share (the SFTP layer of
# the project shares, through the sftp-share fixture) and by
# /usr/lib/openssh/sftp-server, side by side in one run:
#   - dd of a 1 GiB file through the mount, reading and writing;
#   - one pass over a tree of 5,000 files of 4 KiB (find, then cat of all).
# The mount options are the shares' own (slave, allow_other, cache=no, nodev,
# nosuid). Each figure is the median of RUNS rounds (5); the servers take
# turns within each round. Prints MiB/s and files/s with the ratio of the
# confined share to sftp-server. Needs root (the stand-in guest).
#
#   bench/projects/run.sh STANDIN-GUEST SFTP-SHARE [RUNS]
set -euo pipefail

guest_program=${1:?usage: run.sh STANDIN-GUEST SFTP-SHARE [RUNS]}
share=${2:?usage: run.sh STANDIN-GUEST SFTP-SHARE [RUNS]}
runs=${3:-5}
ref=/usr/lib/openssh/sftp-server
[ "$(id -u)" = 0 ] || { echo "bench/projects: the stand-in guest needs root" >&2; exit 1; }
[ -x "$ref" ] || { echo "bench/projects: $ref is missing (openssh-sftp-server)" >&2; exit 1; }

work=$(mktemp -d /tmp/tolv-projects-bench.XXXXXX)
inst="$work/cfg/state/vuvu/standin"
srv="$work/served"
mkdir -p "$srv/tree" "$(dirname "$inst")"
cleanup() {
  "$guest_program" down "$inst" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((1 << 30)) /dev/urandom >"$srv/big"
for d in $(seq 1 50); do
  mkdir "$srv/tree/d$d"
  for f in $(seq 1 100); do head -c 4096 /dev/urandom >"$srv/tree/d$d/f$f"; done
done
TOLV_JOB_ID=0123456789ab "$guest_program" up "$inst" >/dev/null

g() { ssh -F "$inst/ssh.config" vuvu-standin "$1"; }

# Mounts the folder in the guest, served by $1 through one ssh -T process.
mount_with() {
  local cmd
  case $1 in
    sftp-server) cmd=("$ref" -e) ;;
    confined) cmd=("$share" confined "$srv") ;;
  esac
  # Both ends open the pipe to the server first, so neither open waits
  # for the other.
  rm -f "$work/to-server" "$work/to-guest"
  mkfifo "$work/to-server" "$work/to-guest"
  "${cmd[@]}" <"$work/to-server" >"$work/to-guest" 2>/dev/null &
  server_pid=$!
  ssh -F "$inst/ssh.config" -T vuvu-standin -- \
    "exec sshfs :$srv $srv -o slave,allow_other,cache=no,nodev,nosuid" \
    >"$work/to-server" <"$work/to-guest" 2>/dev/null &
  ssh_pid=$!
  for _ in $(seq 200); do
    g "mountpoint -q $srv" && return 0
    sleep 0.05
  done
  echo "bench/projects: the $1 mount did not come up" >&2
  exit 1
}

unmount() {
  g "fusermount3 -u $srv" || true
  wait "$ssh_pid" 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# Seconds of one guest command, timed inside the guest.
timed() {
  g "s=\$(date +%s.%N); $1; e=\$(date +%s.%N); awk -v a=\$s -v b=\$e 'BEGIN {print b - a}'" | tail -n 1
}

run_op() {
  local server=$1 op=$2 t
  rm -f "$srv/big.up"
  mount_with "$server"
  case $op in
    read) t=$(timed "dd if=$srv/big of=/dev/null bs=1M 2>/dev/null") ;;
    write) t=$(timed "dd if=/dev/zero of=$srv/big.up bs=1M count=1024 2>/dev/null") ;;
    tree) t=$(timed "[ \$(find $srv/tree -type f | wc -l) = 5000 ] && find $srv/tree -type f -exec cat {} + >/dev/null") ;;
  esac
  unmount
  if [ "$op" = write ] && [ "$(stat -c %s "$srv/big.up")" != $((1 << 30)) ]; then
    echo "bench/projects: $server wrote the wrong size" >&2
    exit 1
  fi
  echo "$t"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }

servers=(sftp-server confined)
ops=(read write tree)
declare -A times
for ((i = 0; i < runs; i++)); do
  for op in "${ops[@]}"; do
    for s in "${servers[@]}"; do times[$s.$op]+="$(run_op "$s" "$op") "; done
  done
done
med() { echo "$1" | tr ' ' '\n' | grep . | median; }

echo "bench/projects: sshfs slave mount in the stand-in guest over ssh -T, median of $runs"
printf '%-12s %14s %14s %14s\n' server "dd read MiB/s" "dd write MiB/s" "tree files/s"
declare -A rate
for s in "${servers[@]}"; do
  rate[$s.read]=$(div 1024 "$(med "${times[$s.read]}")")
  rate[$s.write]=$(div 1024 "$(med "${times[$s.write]}")")
  rate[$s.tree]=$(div 5000 "$(med "${times[$s.tree]}")")
  printf '%-12s %14.1f %14.1f %14.0f\n' "$s" "${rate[$s.read]}" "${rate[$s.write]}" "${rate[$s.tree]}"
done
printf '%-12s %13.2fx %13.2fx %13.2fx   (to sftp-server; goals 0.9x, 0.9x, 0.8x)\n' confined \
  "$(div "${rate[confined.read]}" "${rate[sftp-server.read]}")" \
  "$(div "${rate[confined.write]}" "${rate[sftp-server.write]}")" \
  "$(div "${rate[confined.tree]}" "${rate[sftp-server.tree]}")"
