#!/usr/bin/env bash
# The folder shares against OpenSSH's own sftp-server, through the same
# OpenSSH `sftp -b` batches on one tmpfs folder:
#   - one 1 GiB file, get and put;
#   - a tree of 5,000 files of 4 KiB in 50 folders, put -r and get -r.
# Each figure is the median of 5 runs; the servers take turns within each
# round. Prints MiB/s (large file) and files/s (tree) with the ratio of each
# share to sftp-server.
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

server_cmd() {
  case $1 in
    sftp-server) echo "$ref -d $srv" ;;
    confined) echo "$share confined $srv" ;;
    cloud) echo "$share cloud $srv" ;;
  esac
}

# Seconds of one batch; the work's leftovers are removed before it.
run_batch() {
  local server=$1 op=$2 batch="$work/batch" start end
  rm -rf "$srv/big.up" "$srv/tree.up" "$loc/big.got" "$loc/tree.got"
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
  sftp -q -b "$batch" -D "$(server_cmd "$server")" >/dev/null 2>>"$work/sftp.err"
  end=$(date +%s.%N)
  case $op in
    get) cmp -s "$loc/big" "$loc/big.got" ;;
    put) cmp -s "$loc/big" "$srv/big.up" ;;
    put-r) [ "$(find "$srv/tree.up" -type f | wc -l)" -eq 5000 ] ;;
    get-r) [ "$(find "$loc/tree.got" -type f | wc -l)" -eq 5000 ] ;;
  esac || { echo "bench/sftp: $server $op copied the wrong bytes" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }

servers=(sftp-server confined cloud)
ops=(get put put-r get-r)
declare -A times
for ((i = 0; i < runs; i++)); do
  for op in "${ops[@]}"; do
    for s in "${servers[@]}"; do
      times[$s.$op]+="$(run_batch "$s" "$op") "
    done
  done
done

echo "bench/sftp: OpenSSH sftp -b on tmpfs ($base), median of $runs"
printf '%-12s %14s %14s %14s %14s\n' server "get MiB/s" "put MiB/s" "put -r files/s" "get -r files/s"
declare -A rate
for s in "${servers[@]}"; do
  for op in "${ops[@]}"; do
    t=$(echo "${times[$s.$op]}" | tr ' ' '\n' | grep . | median)
    case $op in
      get | put) rate[$s.$op]=$(div 1024 "$t") ;;
      *) rate[$s.$op]=$(div 5000 "$t") ;;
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
