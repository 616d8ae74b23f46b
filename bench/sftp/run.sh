#!/usr/bin/env bash
# The folder shares against OpenSSH's own sftp-server, through the same
# OpenSSH `sftp -b` batches on one tmpfs folder:
#   - one 1 GiB file, get and put;
#   - a tree of 5,000 files of 4 KiB in 50 folders, put -r and get -r.
# With its default options sftp sizes its requests by what the server
# announces: 255 KiB against sftp-server, 32 KiB against ours. So the large
# file also goes both ways with the request size set for all three servers:
# `sftp -B 32768` and `sftp -B 262144` (for put `-B 261120`, the largest
# write sftp can send at all: a 256 KiB write does not fit in a packet).
# Each figure is the median of 5 runs; the servers take turns within each
# round. Prints MiB/s (large file) and files/s (tree) with the ratio of each
# share to sftp-server, and the server's CPU time per MiB (perf task-clock)
# beside them when perf is installed.
#
#   bench/sftp/run.sh SFTP-SHARE [RUNS]
set -euo pipefail

share=${1:?usage: run.sh SFTP-SHARE [RUNS]}
runs=${2:-5}
ref=/usr/lib/openssh/sftp-server
[ -x "$ref" ] || { echo "bench/sftp: $ref is missing (openssh-sftp-server)" >&2; exit 1; }
command -v sftp >/dev/null || { echo "bench/sftp: sftp is missing (openssh-client)" >&2; exit 1; }

base=/dev/shm
[ "$(stat -f -c %T "$base" 2>/dev/null)" = tmpfs ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/tolv-sftp-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
srv="$work/served"   # the one folder every server serves
loc="$work/local"    # the client's side
mkdir -p "$srv" "$loc"

head -c $((1 << 30)) /dev/urandom >"$loc/big"
cp "$loc/big" "$srv/big"
mkdir -p "$loc/tree"
for d in $(seq 1 50); do
  mkdir "$loc/tree/d$d"
  for f in $(seq 1 100); do head -c 4096 /dev/urandom >"$loc/tree/d$d/f$f"; done
done
cp -r "$loc/tree" "$srv/tree"

cpu=""
if command -v perf >/dev/null && perf stat -x, -e task-clock -o /dev/null true 2>/dev/null; then
  cpu="perf stat -x, -e task-clock -o $work/cpu"
fi

server_cmd() {
  case $1 in
    sftp-server) echo "$cpu $ref -d $srv" ;;
    confined) echo "$cpu $share confined $srv" ;;
    cloud) echo "$cpu $share cloud $srv" ;;
  esac
}

# The server's CPU milliseconds of the last batch, or 0 without perf.
server_cpu() {
  if [ -s "$work/cpu" ]; then awk -F, '$3 == "task-clock" { print $1 }' "$work/cpu"; else echo 0; fi
}

# Seconds of one batch and the server's CPU milliseconds; the work's
# leftovers are removed before it. A large-file op may name the request
# size: get@32768.
run_batch() {
  local server=$1 op=${2%@*} batch="$work/batch" start end size=()
  [ "$2" = "$op" ] || size=(-B "${2#*@}")
  rm -rf "$srv/big.up" "$srv/tree.up" "$loc/big.got" "$loc/tree.got" "$work/cpu"
  case $op in
    get) echo "get big $loc/big.got" >"$batch" ;;
    put) echo "put $loc/big big.up" >"$batch" ;;
    put-r) printf 'mkdir tree.up\nput -r %s/tree tree.up\n' "$loc" >"$batch" ;;
    get-r) echo "get -r tree $loc/tree.got" >"$batch" ;;
  esac
  sync
  start=$(date +%s.%N)
  # The cloud share refuses attribute changes of directories by path, which
  # put -r asks for; sftp reports each and goes on.
  sftp "${size[@]}" -q -b "$batch" -D "$(server_cmd "$server")" >/dev/null 2>>"$work/sftp.err"
  end=$(date +%s.%N)
  case $op in
    get) cmp -s "$loc/big" "$loc/big.got" ;;
    put) cmp -s "$loc/big" "$srv/big.up" ;;
    put-r) [ "$(find "$srv/tree.up" -type f | wc -l)" -eq 5000 ] ;;
    get-r) [ "$(find "$loc/tree.got" -type f | wc -l)" -eq 5000 ] ;;
  esac || { echo "bench/sftp: $server $2 copied the wrong bytes" >&2; exit 1; }
  awk -v a="$start" -v b="$end" -v c="$(server_cpu)" 'BEGIN {print b - a, c}'
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }

servers=(sftp-server confined cloud)
ops=(get put put-r get-r)
sized=(get@32768 put@32768 get@262144 put@261120)
declare -A times cpus
for ((i = 0; i < runs; i++)); do
  for op in "${ops[@]}" "${sized[@]}"; do
    for s in "${servers[@]}"; do
      read -r t c <<<"$(run_batch "$s" "$op")"
      times[$s.$op]+="$t "
      cpus[$s.$op]+="$c "
    done
  done
done

med() { echo "$1" | tr ' ' '\n' | grep . | median; }

echo "bench/sftp: OpenSSH sftp -b on tmpfs ($base), median of $runs"
echo "sftp's default request size (255 KiB against sftp-server, 32 KiB against the shares):"
printf '%-12s %14s %14s %14s %14s\n' server "get MiB/s" "put MiB/s" "put -r files/s" "get -r files/s"
declare -A rate
for s in "${servers[@]}"; do
  for op in "${ops[@]}" "${sized[@]}"; do
    t=$(med "${times[$s.$op]}")
    case $op in
      put-r | get-r) rate[$s.$op]=$(div 5000 "$t") ;;
      *) rate[$s.$op]=$(div 1024 "$t") ;;
    esac
  done
  printf '%-12s %14.1f %14.1f %14.0f %14.0f\n' "$s" "${rate[$s.get]}" "${rate[$s.put]}" \
    "${rate[$s.put-r]}" "${rate[$s.get-r]}"
done
for s in confined cloud; do
  printf '%-12s %13.2fx %13.2fx %13.2fx %13.2fx   (to sftp-server)\n' "$s" \
    "$(div "${rate[$s.get]}" "${rate[sftp-server.get]}")" \
    "$(div "${rate[$s.put]}" "${rate[sftp-server.put]}")" \
    "$(div "${rate[$s.put-r]}" "${rate[sftp-server.put-r]}")" \
    "$(div "${rate[$s.get-r]}" "${rate[sftp-server.get-r]}")"
done

echo
echo "The large file with the same request size for all three (-B; put 256K is -B 261120):"
printf '%-12s %11s %11s %11s %11s   %s\n' server "get 32K" "put 32K" "get 256K" "put 256K" \
  "MiB/s; server CPU ms per MiB after the slash"
for s in "${servers[@]}"; do
  line=$(printf '%-12s' "$s")
  for op in "${sized[@]}"; do
    c=$(med "${cpus[$s.$op]}")
    line+=$(printf ' %6.0f/%4.2f' "${rate[$s.$op]}" "$(div "$c" 1024)")
  done
  echo "$line"
done
for s in confined cloud; do
  line=$(printf '%-12s' "$s")
  for op in "${sized[@]}"; do
    line+=$(printf ' %10.2fx' "$(div "${rate[$s.$op]}" "${rate[sftp-server.$op]}")")
  done
  echo "$line   (to sftp-server)"
done
