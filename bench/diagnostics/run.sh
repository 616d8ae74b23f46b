#!/usr/bin/env bash
# The host-only diagnostic bundle beside `zip -r -q -6` on the same 40 MiB of
# events (8 event files of about 5 MiB): median wall time of BENCH_RUNS runs
# each (default 5), archive sizes, and the command's peak resident memory.
# Goals: median at most 2.0x zip's, the bundle at most 1.1x zip's archive,
# peak resident memory under 64 MiB.
#
#   bench/diagnostics/run.sh [PATH-TO-RELEASE-tolv-client]
#
# It builds nothing: give it a release build (make bench passes its own).
# Everything runs in a temporary HOME and configuration directory that is
# removed on the way out.
set -euo pipefail

client=${1:-build/bench/cmd/tolv-client/tolv-client}
runs=${BENCH_RUNS:-5}

if [ ! -x "$client" ]; then
  echo "diagnostics bench: no tolv-client at $client (build a release first)" >&2
  exit 1
fi
client=$(cd "$(dirname "$client")" && pwd)/$(basename "$client")
for tool in zip python3 /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "diagnostics bench: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-diagnostics-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/home" "$work/cfg" "$work/cfg/logs"

# Event lines in the store's format: a mix of plain lines and lines the
# redaction rules rewrite (addresses, URLs, paths, tokens, assignments).
python3 - "$work/cfg/logs" <<'PY'
import json, os, random, sys, time
logs = sys.argv[1]
rng = random.Random(7)
now = time.time()
words = ["proxy", "route", "selected", "session", "terminal", "opened", "closed", "request",
         "completed", "in", "ms", "guest", "service", "started", "waiting", "for", "network"]
def message(i):
    kind = i % 10
    text = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
    if kind == 1: text += " from 10.%d.%d.%d:%d" % (rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(1024, 65535))
    elif kind == 2: text += " GET https://api.example.com/v1/items/%d?q=%d" % (i, rng.randrange(10**6))
    elif kind == 3: text += " wrote /home/user/projects/p%d/file%d.txt" % (i % 50, i)
    elif kind == 4: text += " id %032x" % rng.getrandbits(128)
    elif kind == 5: text += " password=%08x" % rng.getrandbits(32)
    return text
target = 5 * 1024 * 1024 - 8192
names = ["events-%d-%d.jsonl" % (int((now - 3600 * (8 - k)) * 1e9), 4242) for k in range(7)]
names.append("events.jsonl")
i = 0
for k, name in enumerate(names):
    path = os.path.join(logs, name)
    t = now - 3600 * (8 - k)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        size = 0
        while size < target:
            ev = {"time": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%09dZ" % (i * 7919 % 10**9),
                  "level": rng.choice(["info", "info", "info", "warn", "error", "debug"]),
                  "source": rng.choice(["serve", "proxy", "guest", "http", "terminal"]),
                  "message": message(i), "pid": 4242}
            line = json.dumps(ev, separators=(",", ":"), ensure_ascii=False) + "\n"
            f.write(line)
            size += len(line)
            i += 1
            t += 0.01
    os.utime(path, (now - 3600 * (8 - k), now - 3600 * (8 - k)))
PY
events_bytes=$(cat "$work"/cfg/logs/*.jsonl | wc -c)

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now_s() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

: >"$work/ours.times"
: >"$work/ours.rss"
: >"$work/zip.times"
for _ in $(seq "$runs"); do
  rm -f "$work/out.zip"
  start=$(now_s)
  env -i HOME="$work/home" TOLV_CONFIG="$work/cfg/config.json" PATH=/usr/bin:/bin LANG=C \
    /usr/bin/time -f %M -o "$work/rss" "$client" diagnostics --json "$work/out.zip" >/dev/null
  end=$(now_s)
  calc "$end - $start" >>"$work/ours.times"
  cat "$work/rss" >>"$work/ours.rss"

  rm -f "$work/ref.zip"
  start=$(now_s)
  (cd "$work/cfg" && zip -r -q -6 "$work/ref.zip" logs)
  end=$(now_s)
  calc "$end - $start" >>"$work/zip.times"
done

ours=$(median <"$work/ours.times")
theirs=$(median <"$work/zip.times")
rss=$(sort -n "$work/ours.rss" | tail -1)
ours_size=$(stat -c %s "$work/out.zip")
zip_size=$(stat -c %s "$work/ref.zip")
time_ratio=$(calc "$ours / $theirs")
size_ratio=$(calc "$ours_size / $zip_size")

verdict() { if [ "$(calc "($1) ? 1 : 0")" = 1 ]; then echo "met"; else echo "MISSED"; fi; }
printf 'diagnostics bench: %d event bytes, %d runs each\n' "$events_bytes" "$runs"
printf '  tolv-client diagnostics  median %.3f s  archive %d bytes  peak RSS %d KiB\n' \
  "$ours" "$ours_size" "$rss"
printf '  zip -r -q -6             median %.3f s  archive %d bytes\n' "$theirs" "$zip_size"
printf '  time ratio %.2f (goal <= 2.0: %s)\n' "$time_ratio" "$(verdict "$time_ratio <= 2.0")"
printf '  size ratio %.3f (goal <= 1.1: %s)\n' "$size_ratio" "$(verdict "$size_ratio <= 1.1")"
printf '  peak RSS %.1f MiB (goal < 64: %s)\n' "$(calc "$rss / 1024")" \
  "$(verdict "$rss < 65536")"
