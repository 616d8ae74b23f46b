#!/usr/bin/env bash
# Build and test cost of `make test` on a fresh clone, side by side for
# several revisions in one run (this machine is shared and noisy, so only
# figures taken together compare).
#
#   bench/build/run.sh [-c CPUS ...] [-m cold|warm|both] [-s N] [-f CPUS] [-k] REV [REV ...]
#
#   -c CPUS  the cores to pin to, as taskset takes them (default 0,1: two
#            cores); JOBS follows the count. Given once per revision (as
#            many sets as revisions, e.g. -c 0,1 -c 2,3 BEFORE AFTER), the
#            revisions run at the same time, each on its own cores, so that
#            they meet the same load from the rest of the machine; their
#            reports are printed one after the other when all are done
#   -m MODE  cold: an empty compiler cache; warm: a cache filled by a first
#            build of the same revision in another folder, then a fresh clone
#            timed, and the two clones' compile commands compared
#            (compare_compiles.py: those that still hold their folder where
#            the cache does not rewrite it, and so miss); both (default)
#   -s N     the tests run beside `stress-ng --cpu N` on the same cores, as
#            a busy machine would run them (installed by install-bench-deps)
#   -f CPUS  the cores the warm mode's filling build runs on (default: the
#            revision's own); only the timed clone is pinned to -c
#   -k       keep the clones and their build folders
#
# The tests run as the revision's own make test runs them, as many at once.
# For each revision and mode it prints the wall, user and system time of the
# whole `make test` (configure, build, tests; the package installs are done
# once beforehand and reported apart), of the build and of the tests, the
# compiler cache's hits, the number of test programs and CTest entries, and
# then for the cold run: the ten slowest sources (.ninja_log), the ten
# slowest tests (CTest's cost data), and where the compile time of the
# slowest source goes (-ftime-report, the largest phases). User plus system
# time is the figure that carries over to a machine of another size: on a
# quiet machine with N cores the build takes about that divided by N.
# The clones are made from this repository's objects, so uncommitted work is
# not measured: commit it or name a revision.
set -euo pipefail

cpus_sets=()
modes=both
keep=0
stress=0
fill_cpus=""
while getopts "c:m:s:f:k" opt; do
  case $opt in
    c) cpus_sets+=("$OPTARG") ;;
    m) modes=$OPTARG ;;
    s) stress=$OPTARG ;;
    f) fill_cpus=$OPTARG ;;
    k) keep=1 ;;
    *) echo "usage: $0 [-c CPUS ...] [-m cold|warm|both] [-s N] [-f CPUS] [-k] REV [REV ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then set -- HEAD; fi
case $modes in
  both) modes="cold warm" ;;
  cold | warm) ;;
  *) echo "build bench: -m takes cold, warm or both" >&2; exit 2 ;;
esac

if [ ${#cpus_sets[@]} -eq 0 ]; then cpus_sets=(0,1); fi
if [ ${#cpus_sets[@]} -gt 1 ] && [ ${#cpus_sets[@]} -ne $# ]; then
  echo "build bench: give one -c per revision, or a single one" >&2
  exit 2
fi

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-build-bench-XXXXXX")
# The tests run some programs as the guest's users, which must read the clone.
chmod 0755 "$work"
cleanup() {
  if [ "$keep" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The package installs are the same for every revision: timed once, apart.
start=$(date +%s.%N)
"$repo/scripts/install-deps"
if [ "$stress" != 0 ]; then "$repo/scripts/install-bench-deps"; fi
echo "package installs: $(printf '%.1f' "$(echo "$(date +%s.%N) - $start" | bc)") s (already installed ones are skipped)"
echo

# clone REV DIR: a fresh clone of REV, as CI makes one.
clone() {
  git clone -q --no-local "$repo" "$2"
  git -C "$2" checkout -q --detach "$1"
}

# timed LABEL CMD...: runs CMD pinned, prints wall/user/sys and its status
# (the files of each run are its own: runs of several revisions overlap).
timed() {
  local label=$1 out=$work/time.$BASHPID log=$work/last.$BASHPID.log status=0
  shift
  /usr/bin/time -f "%e %U %S" -o "$out" taskset -c "$cpus" "$@" >"$log" 2>&1 || status=$?
  # time adds a line before its figures when the command fails.
  read -r wall user sys < <(tail -n 1 "$out")
  printf '  %-10s wall %8.1f s   user %8.1f s   sys %7.1f s   user+sys %8.1f s   exit %d\n' \
    "$label" "$wall" "$user" "$sys" "$(echo "$user + $sys" | bc)" "$status"
  if [ "$status" -ne 0 ]; then tail -n 30 "$log" | sed 's/^/    | /'; fi
}

# make_test DIR CACHE: configure, build and test in DIR with the cache CACHE,
# the steps timed apart and then as the sum `make test` is.
make_test() {
  local dir=$1 cache=$2
  export CCACHE_DIR=$cache
  (
    cd "$dir"
    timed configure cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLV_SANITIZE=ON \
      -DTOLV_BUILD_TESTS=ON -DQUILLBOX_TEST_HOOKS=ON
    timed build cmake --build build/test -j "$jobs"
    echo "  compiler cache: $(CCACHE_DIR=$cache ccache -s | awk '/^ *Hits:/ { print $2 " hits of " $4 " cacheable compiles"; exit }')"
    # As many tests at once as this revision's own make test runs.
    local test_jobs
    test_jobs=$(make -s -n test JOBS="$jobs" 2>/dev/null | sed -n 's/.*ctest.* -j *\([0-9][0-9]*\).*/\1/p' | tail -n 1)
    test_jobs=${test_jobs:-$jobs}
    echo "  tests at once: $test_jobs"
    cd build/test
    # Counted before the run: ctest -N writes LastTest.log anew, which the
    # report of the slowest tests reads.
    echo "  test programs: $(find . -name CTestTestfile.cmake -exec grep -ho '^add_test([^ ]* "[^"]*"' {} + | awk '{ print $2 }' | sort -u | wc -l), CTest entries: $(ctest -N | awk '/^Total Tests:/ { print $3 }')"
    local load=""
    if [ "$stress" != 0 ]; then
      taskset -c "$cpus" stress-ng --quiet --cpu "$stress" --timeout 0 &
      load=$!
      echo "  (the tests run beside stress-ng --cpu $stress on cores $cpus)"
    fi
    if grep -q '^test-run:' "$dir/Makefile"; then
      timed tests make -s -C "$dir" test-run JOBS="$jobs"
    else
      timed tests ctest -j "$test_jobs" --output-on-failure
    fi
    if [ -n "$load" ]; then kill "$load" 2>/dev/null; wait "$load" 2>/dev/null || true; fi
  )
}

report_sources() {
  local dir=$1
  awk -F'\t' 'NR > 1 { t[$4] = ($2 - $1) / 1000 } END { for (o in t) { if (o ~ /\.o$/) c += t[o]; else if (o !~ /\.gch$/) l += t[o] } printf "  compiles %.0f s, links and the rest %.0f s (summed over the steps, as .ninja_log has them)\n", c, l }' \
    "$dir/build/test/.ninja_log"
  echo "  ten slowest sources (s):"
  # .ninja_log: start ms, end ms, mtime, output, hash. Keep the last entry of each output.
  awk -F'\t' 'NR > 1 { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%8.1f  %s\n", t[o], o }' \
    "$dir/build/test/.ninja_log" | sort -rn | sed -n 1,10p | sed 's/^/   /'
  local slowest
  slowest=$(awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { t[$4] = $2 - $1 } END { for (o in t) print t[o], o }' \
    "$dir/build/test/.ninja_log" | sort -rn | sed -n 1p | cut -d' ' -f2)
  [ -n "$slowest" ] || return 0
  echo "  where the time of $slowest goes (-ftime-report, largest phases):"
  python3 - "$dir/build/test/compile_commands.json" "$slowest" "$cpus" <<'EOF' | sed 's/^/   /'
import json, re, shlex, subprocess, sys
db, obj, cpus = sys.argv[1], sys.argv[2], sys.argv[3]
for entry in json.load(open(db)):
    if entry.get("output", "").endswith(obj) or entry["command"].find(" -o " + obj + " ") >= 0:
        args = shlex.split(entry["command"])
        # the launcher (ccache through cmake -E env) is left out: time the compiler itself
        while args and not (args[0].endswith("g++") or args[0].endswith("c++") or args[0].endswith("clang++")):
            args.pop(0)
        o = args.index("-o")
        args[o + 1] = "/dev/null"
        run = subprocess.run(["taskset", "-c", cpus] + args + ["-ftime-report"], cwd=entry["directory"],
                             capture_output=True, text=True)
        rows = []
        # " name : usr (pct) sys (pct) wall (pct) GGC (pct)"
        pattern = re.compile(r"^ (.+?)\s*:\s*[\d.]+ \(\s*\d+%\)\s*[\d.]+ \(\s*\d+%\)\s*([\d.]+) \(")
        for line in run.stderr.splitlines():
            m = pattern.match(line)
            if m and not m.group(1).startswith("phase"):
                rows.append((float(m.group(2)), m.group(1).strip()))
        for wall, name in sorted(rows, reverse=True)[:8]:
            print(f"{wall:8.2f}  {name}")
        break
EOF
}

report_tests() {
  # The run's own times (the cost data averages them with the costs a new
  # build folder starts with).
  local log=$1/build/test/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  echo "  ten slowest tests (s):"
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /^Test time = / { printf "%8.1f  %s\n", $4, name }' "$log" |
    sort -rn | sed -n 1,10p | sed 's/^/   /'
}

# bench REV CPUS: every mode of one revision, pinned to CPUS.
bench() {
  local rev=$1 sha full mode dir cache
  cpus=$2
  jobs=$(taskset -c "$cpus" nproc)
  sha=$(git -C "$repo" rev-parse --short "$rev")
  full=$(git -C "$repo" rev-parse "$rev")
  for mode in $modes; do
    echo "== $rev ($sha), $mode cache, pinned to cores $cpus, JOBS=$jobs"
    dir=$work/$sha-$mode
    cache=$work/ccache-$sha-$mode
    mkdir -p "$cache"
    if [ "$mode" = warm ]; then
      echo "  (filling the cache from a clone in another folder)"
      clone "$full" "$dir-fill"
      local fill=${fill_cpus:-$cpus}
      (cd "$dir-fill" && CCACHE_DIR=$cache taskset -c "$fill" cmake -S . -B build/test -G Ninja \
        -DCMAKE_BUILD_TYPE=Debug -DTOLV_SANITIZE=ON -DTOLV_BUILD_TESTS=ON -DQUILLBOX_TEST_HOOKS=ON >/dev/null &&
        CCACHE_DIR=$cache taskset -c "$fill" cmake --build build/test -j "$(taskset -c "$fill" nproc)" >/dev/null)
      # Only its compile commands are kept, to compare with the timed clone's.
      mv "$dir-fill/build/test/compile_commands.json" "$work/fill-commands.$BASHPID.json"
      rm -rf "$dir-fill"
      mkdir -p "$dir-fill/build/test"
      mv "$work/fill-commands.$BASHPID.json" "$dir-fill/build/test/compile_commands.json"
    fi
    clone "$full" "$dir"
    make_test "$dir" "$cache"
    if [ "$mode" = warm ]; then
      # A compile whose command holds its folder beyond what the cache
      # rewrites misses in every other folder: those are listed.
      echo "  compiles the cache can share with a clone in another folder (bench/build/compare_compiles.py):"
      python3 "$repo/bench/build/compare_compiles.py" "$dir-fill" "$dir" | tail -n 20 | sed 's/^/   /' || true
      rm -rf "$dir-fill"
    fi
    if [ "$mode" = cold ]; then
      report_sources "$dir"
      report_tests "$dir"
    fi
    if [ "$keep" != 1 ]; then rm -rf "$dir" "$cache"; fi
    echo
  done
}

if [ ${#cpus_sets[@]} -eq 1 ]; then
  for rev in "$@"; do bench "$rev" "${cpus_sets[0]}"; done
else
  i=0
  pids=()
  for rev in "$@"; do
    bench "$rev" "${cpus_sets[$i]}" >"$work/report.$i" 2>&1 &
    pids+=($!)
    i=$((i + 1))
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  for ((j = 0; j < i; j++)); do cat "$work/report.$j"; done
fi
