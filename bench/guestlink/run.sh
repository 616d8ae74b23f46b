#!/usr/bin/env bash
# Short guest scripts over the shared guest control session against one-shot
# SSH processes, through the guest-link driver and the stand-in guest.
#
#   bench/guestlink/run.sh BUILD-DIR [COUNT]
#
# BUILD-DIR is a build tree with the tests (guest-link and standin-guest).
# Prints the wall time of COUNT one-shot `run`s, of COUNT requests in one
# `batch` (all sent at once over the one session), and of COUNT requests in
# a batch that waits for each reply before the next (one at a time).
set -euo pipefail
build=${1:?usage: run.sh BUILD-DIR [COUNT]}
count=${2:-50}
link=$build/tests/tools/guest-link/guest-link
standin=$build/tests/fixtures/standin_guest/standin-guest
work=$(mktemp -d)
instance=$work/cfg/state/vuvu/bench
trap '"$standin" down "$instance" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -p "$instance"
"$standin" up "$instance" >/dev/null
args=(--config "$work/cfg" --instance-dir "$instance")

now() { date +%s%N; }
report() { printf '%-34s %4d scripts  %8.1f ms  %7.2f ms/script\n' "$1" "$count" "$(( ($3 - $2) / 1000 ))e-3" "$(( ($3 - $2) / 1000 / count ))e-3"; }

start=$(now)
for ((i = 0; i < count; i++)); do "$link" "${args[@]}" run 'echo x' >/dev/null; done
report "one-shot ssh (run)" "$start" "$(now)"

requests=$(for ((i = 0; i < count; i++)); do printf '{"id":%d,"script":"echo x"}\n' "$i"; done)
start=$(now)
printf '%s\n' "$requests" | "$link" "${args[@]}" batch >/dev/null
report "shared session, all at once" "$start" "$(now)"

requests=$(for ((i = 0; i < count; i++)); do printf '{"id":%d,"script":"echo x"}\n{"wait":true}\n' "$i"; done)
start=$(now)
printf '%s\n' "$requests" | "$link" "${args[@]}" batch >/dev/null
report "shared session, one at a time" "$start" "$(now)"
