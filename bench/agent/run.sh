#!/usr/bin/env bash
# One agent command end to end against `tolv serve` with an unlocked
# account, beside the same three requests made by curl:
#
#   tolv agent call status   (process start, identity digest, POST
#                             /api/launch, POST /api/session, GET /api/status)
#   curl                      POST /api/launch, then a second curl process
#                             with a cookie jar: POST /api/session and
#                             GET /api/status
#
# Alternating in one run, BENCH_AGENT_ROUNDS pairs (default 50); prints the
# medians and their ratio. Goal: the agent at most 1.3x the two curls.
#
#   bench/agent/run.sh [TOLV]
#
# It builds nothing: give it a release build. The service runs in a
# temporary HOME and configuration directory removed on the way out.
set -euo pipefail

tolv=${1:-build/bench/cmd/tolv/tolv}
rounds=${BENCH_AGENT_ROUNDS:-50}
if [ ! -x "$tolv" ]; then
  echo "agent bench: no program at $tolv (build a release first)" >&2
  exit 1
fi
command -v curl >/dev/null || { echo "agent bench: curl is missing" >&2; exit 1; }

. "$(dirname "$0")/../lib/serve.sh"

root=$(mktemp -d "${TMPDIR:-/tmp}/tolv-agent-bench-XXXXXX")
pid=""
cleanup() {
  [ -n "$pid" ] && serve_stop
  rm -rf "$root"
}
trap cleanup EXIT

serve_start "$tolv" "$root" "agent bench"
control="$root/cfg/control.json"
token=$(record_field "$control" token)

# The account: created once, which leaves it unlocked.
created=$(http "$port" POST /api/account/create \
  "Origin: $origin\r\nContent-Type: application/json\r\nCookie: $cookie\r\n" \
  '{"username":"Bench","password":"bench password 8","confirm_password":"bench password 8"}')
[[ $created == *" 200 "* ]] || { echo "agent bench: account not created: $created" >&2; exit 1; }

now() { date +%s%N; }

agent_once() {
  env -i "HOME=$root/home" "TOLV_CONFIG=$root/cfg/config.json" LANG=C PATH=/usr/bin:/bin \
    "$tolv" agent call status >"$root/agent.out"
  grep -q '"status":"completed"' "$root/agent.out" ||
    { echo "agent bench: call failed: $(cat "$root/agent.out")" >&2; exit 1; }
}

curl_once() {
  local launch ticket
  launch=$(curl -s -X POST -H "Origin: $origin" -H 'Content-Type: application/json' \
    --data "{\"token\":\"$token\"}" "$origin/api/launch")
  [[ $launch =~ \#([0-9a-f]{64}) ]] || { echo "agent bench: launch failed" >&2; exit 1; }
  ticket=${BASH_REMATCH[1]}
  rm -f "$root/jar"
  curl -s -c "$root/jar" -b "$root/jar" -H "Origin: $origin" -H 'Content-Type: application/json' \
    --data "{\"token\":\"$ticket\"}" "$origin/api/session" -o /dev/null \
    --next -s -b "$root/jar" -H "Origin: $origin" -H 'X-Tolv-Initiator: agent' \
    "$origin/api/status" -o "$root/curl.out"
  grep -q '"ready"' "$root/curl.out" || { echo "agent bench: status failed" >&2; exit 1; }
}

agent_ms=()
curl_ms=()
for ((i = 0; i < rounds; i++)); do
  t0=$(now); agent_once; t1=$(now)
  curl_once; t2=$(now)
  agent_ms+=("$(((t1 - t0) / 1000))")
  curl_ms+=("$(((t2 - t1) / 1000))")
done

ma=$(median "${agent_ms[@]}")
mc=$(median "${curl_ms[@]}")
echo "agent call status: median ${ma} us over $rounds runs"
echo "curl (two processes, three requests): median ${mc} us"
awk -v a="$ma" -v c="$mc" 'BEGIN { printf "ratio: %.2f (goal <= 1.30)\n", a / c }'
