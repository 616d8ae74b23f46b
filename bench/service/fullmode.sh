#!/usr/bin/env bash
# Full-mode service benchmarks on loopback, side by side with the client-only
# service:
#
#  1. Exec to ready (control.json present and /healthz answering 200):
#     median and p90 of warm starts of the test harness's full service with
#     the stand-in runtime (guest stopped), of `tolv serve` and of
#     `tolv-client serve`, interleaved in one run so that a noisy neighbour
#     hits all three alike. Goal: each full-mode median at most 1.2 times
#     the client-only median and under 50 ms.
#  2. Idle cost over a quiet minute: wake-ups (the sum over the process's
#     threads of field 3 of /proc/PID/task/TID/schedstat, the number of
#     times a thread was put on a CPU), cross-checked with perf's
#     context-switch count where perf works, and CPU time (utime + stime of
#     /proc/PID/stat, and the finer run time of schedstat). Goals: `tolv
#     serve` and the harness with the guest stopped at most 1.0 wake-up per
#     second and 20 ms CPU per minute; the harness with every monitor given a
#     pass ("all_monitors": true) against the floor of the monitor periods,
#     0.5 + 4 x 0.2 + 1/60 = 1.32 per second, goal at most 1.4.
#     `tolv-client serve` is measured alongside for comparison. The threads
#     that woke are listed by name, so a stray periodic timer shows.
#
#   bench/service/fullmode.sh TOLV TOLV-CLIENT [FULLMODE-HARNESS]
#
# Without the harness its rows are skipped with a note. It builds nothing:
# give it release builds (make bench passes its own). Every service runs in
# a temporary HOME and configuration directory removed on the way out; every
# loop and wait is bounded.
#
# BENCH_STARTS (default 20) starts per program, BENCH_IDLE_SECONDS (60) the
# idle window, BENCH_IDLE_SETTLE (15) seconds of quiet before it (the last
# request's thread ends and the memory of start-up is returned first).
set -euo pipefail

tolv=${1:-build/bench/cmd/tolv/tolv}
client=${2:-build/bench/cmd/tolv-client/tolv-client}
harness=${3:-}
starts=${BENCH_STARTS:-20}
idle_seconds=${BENCH_IDLE_SECONDS:-60}
settle=${BENCH_IDLE_SETTLE:-15}

abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
for p in "$tolv" "$client"; do
  if [ ! -x "$p" ]; then
    echo "full-mode bench: no program at $p (build a release first)" >&2
    exit 1
  fi
done
tolv=$(abs "$tolv")
client=$(abs "$client")
if [ -n "$harness" ]; then
  if [ -x "$harness" ]; then
    harness=$(abs "$harness")
  else
    echo "full-mode bench: no harness at $harness; its rows are skipped" >&2
    harness=""
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-fullmode-bench-XXXXXX")
declare -A pids=()
cleanup() {
  local name
  for name in "${!pids[@]}"; do
    if kill -0 "${pids[$name]}" 2>/dev/null; then
      kill -TERM "${pids[$name]}" 2>/dev/null || true
      wait "${pids[$name]}" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../lib/serve.sh"

now_ns() { date +%s%N; }

# The services measured: a name, its program and the words that serve.
declare -A program=([full]="$tolv" [client]="$client")
names=(full client)
if [ -n "$harness" ]; then
  program[harness]=$harness
  program[monitors]=$harness
  names=(harness full client)
fi
label() {
  case $1 in
    harness) echo "harness, guest stopped" ;;
    monitors) echo "harness, all monitors" ;;
    full) echo "tolv serve" ;;
    client) echo "tolv-client serve" ;;
  esac
}

# Each service has its own HOME and configuration directory.
prepare() {
  local name=$1
  mkdir -p "$work/$name"
  mkdir -m 0700 "$work/$name/home" "$work/$name/cfg"
  if [ "$name" = monitors ]; then
    echo '{"all_monitors": true}' >"$work/$name/cfg/harness.json"
  fi
}

# Starts a service in the background and waits (at most 20 s) until
# control.json exists and /healthz answers. Sets pids[name], and ready_ns
# (from just before exec to ready).
start_service() {
  local name=$1 t0 deadline port control="$work/$1/cfg/control.json"
  t0=$(now_ns)
  env -i "HOME=$work/$name/home" "TOLV_CONFIG=$work/$name/cfg/config.json" LANG=C \
    PATH=/usr/bin:/bin "${program[$name]}" serve >/dev/null 2>"$work/$name/serve.err" &
  pids[$name]=$!
  deadline=$((t0 + 20000000000))
  while :; do
    if port=$(record_field "$control" port) && healthy "$port"; then
      ready_ns=$(($(now_ns) - t0))
      return 0
    fi
    if ! kill -0 "${pids[$name]}" 2>/dev/null; then
      echo "full-mode bench: $(label "$name") exited: $(cat "$work/$name/serve.err")" >&2
      return 1
    fi
    if [ "$(now_ns)" -gt "$deadline" ]; then
      echo "full-mode bench: $(label "$name") not ready within 20 s" >&2
      return 1
    fi
    sleep 0.001
  done
}

# Stops a service with SIGTERM and waits (at most 20 s) for its exit and the
# removal of its control.json.
stop_service() {
  local name=$1 pid=${pids[$1]} i
  kill -TERM "$pid"
  for ((i = 0; i < 2000; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  wait "$pid" 2>/dev/null || true
  unset "pids[$name]"
  if [ -e "$work/$name/cfg/control.json" ]; then
    echo "full-mode bench: $(label "$name") left control.json behind" >&2
    return 1
  fi
}

# Percentile (nearest rank) of numbers on standard input.
percentile() {
  sort -n | awk -v p="$1" '{ v[NR] = $1 } END { i = int((p * NR + 99) / 100); if (i < 1) i = 1; print v[i] }'
}
ms() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1e6 }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi; }

for name in "${names[@]}"; do prepare "$name"; done
[ -n "$harness" ] && prepare monitors

# ---- 1: exec to ready --------------------------------------------------------
# One start each first: the first start makes the instance record and the
# like, and warms the page cache.
for name in "${names[@]}"; do
  start_service "$name"
  stop_service "$name"
  : >"$work/$name/ready"
done
for ((i = 0; i < starts; i++)); do
  for name in "${names[@]}"; do
    start_service "$name"
    echo "$ready_ns" >>"$work/$name/ready"
    stop_service "$name"
  done
done
declare -A median=() p90=()
for name in "${names[@]}"; do
  median[$name]=$(percentile 50 <"$work/$name/ready")
  p90[$name]=$(percentile 90 <"$work/$name/ready")
done

# ---- 2: idle cost -------------------------------------------------------------
# Per thread: "TID comm run_ns timeslices", from schedstat.
thread_figures() {
  local pid=$1 t comm stat
  for t in /proc/"$pid"/task/*; do
    read -r comm <"$t/comm" 2>/dev/null || continue
    read -r -a stat <"$t/schedstat" 2>/dev/null || continue
    echo "${t##*/} ${comm// /_} ${stat[0]} ${stat[2]}"
  done
}
# utime + stime of the process in clock ticks.
cpu_ticks() {
  local rest
  rest=$(<"/proc/$1/stat")
  rest=${rest##*) }
  # shellcheck disable=SC2086
  set -- $rest
  echo $((${12} + ${13}))
}

idle_names=(full client)
[ -n "$harness" ] && idle_names=(full harness monitors client)
perf_ok=0
declare -A perf_pids=()
if command -v perf >/dev/null && perf stat -e context-switches -x, -- true >/dev/null 2>&1; then
  perf_ok=1
fi
# All of them idle side by side over the same minute: they share nothing
# but the machine, and each is measured on its own threads.
for name in "${idle_names[@]}"; do start_service "$name"; done
sleep "$settle"
for name in "${idle_names[@]}"; do
  pid=${pids[$name]}
  thread_figures "$pid" >"$work/$name/before"
  cpu_ticks "$pid" >"$work/$name/cpu_before"
  if [ "$perf_ok" = 1 ]; then
    perf stat -e context-switches -x, -o "$work/$name/perf" -p "$pid" -- sleep "$idle_seconds" \
      >/dev/null 2>&1 &
    perf_pids[$name]=$!
  fi
done
sleep "$idle_seconds"
for name in "${idle_names[@]}"; do
  pid=${pids[$name]}
  thread_figures "$pid" >"$work/$name/after"
  cpu_ticks "$pid" >"$work/$name/cpu_after"
done
if [ "$perf_ok" = 1 ]; then
  for name in "${idle_names[@]}"; do wait "${perf_pids[$name]}" 2>/dev/null || true; done
fi
for name in "${idle_names[@]}"; do stop_service "$name"; done

clk_tck=$(getconf CLK_TCK)
declare -A wakes=() run_ms=() cpu_ms=() perf_cs=() woke=()
for name in "${idle_names[@]}"; do
  # Threads present at both ends count their difference; threads started in
  # the window count whole.
  read -r "wakes[$name]" "run_ms[$name]" "woke[$name]" < <(
    awk 'NR == FNR { run[$1] = $3; n[$1] = $4; next }
         { d = $4 - ($1 in n ? n[$1] : 0); r = $3 - ($1 in run ? run[$1] : 0)
           total += d; ns += r
           if (d > 0) { by[$2 "/" $1] += d } }
         END { list = ""
               for (c in by) list = list (list == "" ? "" : ",") c ":" by[c]
               if (list == "") list = "-"
               printf "%d %.2f %s\n", total, ns / 1e6, list }' \
      "$work/$name/before" "$work/$name/after")
  cpu_ms[$name]=$(( ($(<"$work/$name/cpu_after") - $(<"$work/$name/cpu_before")) * 1000 / clk_tck ))
  perf_cs[$name]="-"
  if [ -s "$work/$name/perf" ]; then
    # "<not counted>": the threads never ran while perf watched them.
    perf_cs[$name]=$(awk -F, '$3 == "context-switches" { print ($1 ~ /^[0-9]+$/ ? $1 : 0) }' \
      "$work/$name/perf")
  fi
done

# ---- table ----------------------------------------------------------------------
echo "full-mode service benchmark (release build)"
echo
echo "exec to ready, $starts warm starts each, interleaved"
printf '  %-24s %10s %10s %14s\n' "service" "median ms" "p90 ms" "vs client-only"
for name in "${names[@]}"; do
  printf '  %-24s %10s %10s %13sx\n' "$(label "$name")" "$(ms "${median[$name]}")" \
    "$(ms "${p90[$name]}")" "$(awk -v a="${median[$name]}" -v b="${median[client]}" 'BEGIN { printf "%.2f", a / b }')"
done
echo
echo "idle over ${idle_seconds} s (after ${settle} s quiet), all side by side"
printf '  %-24s %12s %10s %12s %12s %10s\n' "service" "wake-ups/s" "perf cs/s" "CPU ms/min" \
  "run ms/min" "goal"
for name in "${idle_names[@]}"; do
  rate=$(awk -v n="${wakes[$name]}" -v s="$idle_seconds" 'BEGIN { printf "%.3f", n / s }')
  pcs="-"
  if [ "${perf_cs[$name]}" != "-" ] && [[ ${perf_cs[$name]} =~ ^[0-9]+$ ]]; then
    pcs=$(awk -v n="${perf_cs[$name]}" -v s="$idle_seconds" 'BEGIN { printf "%.3f", n / s }')
  fi
  cpu_min=$(awk -v n="${cpu_ms[$name]}" -v s="$idle_seconds" 'BEGIN { printf "%.0f", n * 60 / s }')
  run_min=$(awk -v n="${run_ms[$name]}" -v s="$idle_seconds" 'BEGIN { printf "%.2f", n * 60 / s }')
  case $name in
    full | harness) goal="<=1.0/s, <=20 ms: $(verdict "$rate <= 1.0 && $run_min <= 20 && $cpu_min <= 20")" ;;
    monitors) goal="<=1.4/s (floor 1.32): $(verdict "$rate <= 1.4")" ;;
    *) goal="(reference)" ;;
  esac
  printf '  %-24s %12s %10s %12s %12s   %s\n' "$(label "$name")" "$rate" "$pcs" "$cpu_min" "$run_min" "$goal"
  echo "      threads that woke (name/tid:count): ${woke[$name]}"
done
echo
if [ -n "$harness" ]; then
  full_names=(harness full)
else
  full_names=(full)
fi
ok=1
for name in "${full_names[@]}"; do
  if ! awk -v a="${median[$name]}" -v b="${median[client]}" 'BEGIN { exit !(a <= 1.2 * b && a < 50e6) }'; then
    ok=0
  fi
done
echo "start goal (full-mode medians <= 1.2x client-only and < 50 ms): $([ "$ok" = 1 ] && echo ok || echo MISSED)"
[ -z "$harness" ] && echo "note: no harness given; its rows were skipped"
echo "perf context switches: $([ "$perf_ok" = 1 ] && echo "counted" || echo "perf unavailable here, not cross-checked")"
