#!/usr/bin/env bash
# The phone link, side by side with the floors of its stages in one run
# (bench/phone/link_bench.cpp, one process): the phone area over the fake
# relay on loopback, a test phone speaking HTTP/2 in TLS 1.3 in the relay's
# WebSocket messages, the phone gate and the loopback forward to a listener
# that answers sessions and the phone routes. The floors, measured in the
# same process:
#  (a) the same request straight to the loopback listener over HTTP/1.1
#      keep-alive with the session cookie and the room proof;
#  (b) a bare round trip through the fake relay between two WebSocket
#      clients (200 bytes up, the reply's size down);
#  (c) the pinned TLS 1.3 link carrying HTTP/2 (a worker per stream) over a
#      socket pair, no relay and no forward, the handler answering the same
#      body itself.
# (a) and (c) run interleaved with the link, request by request; (b) right
# after. Two ratios are printed for each size:
#  - "goal": link median / (a + b), the figure the goals are set on; the
#    exit status is 1 when either misses its goal;
#  - "stages": link median / (a + b + c), the link against the sum of the
#    stages it is made of (no goal; above 1.0 is the cost of joining them).
#
#  - small requests: N sequential GET /api/mobile/browser/favorites
#    (BENCH_SMALL, 500) of the empty document over one phone session. Goal:
#    median at most 1.5 x (a + b); p90 reported.
#  - large replies: a favorites document of about 3 MiB (20,000 entries),
#    BENCH_LARGE (20) reads. Goal: median at most 1.25 x (a + b).
#  - pairing: the time from POST /api/mobile-pair to the phone's PairedHost,
#    and from a phone joining its discoverable room to its first answer.
#
#   bench/phone/link.sh [PHONE-LINK-BENCH]
#
# It builds nothing: give it a release build (make bench passes its own).
set -euo pipefail

helper=${1:-build/bench/bench/phone/phone_link_bench}
small=${BENCH_SMALL:-500}
large=${BENCH_LARGE:-20}
if [ ! -x "$helper" ]; then
  echo "phone link bench: no program at $helper (build a release first)" >&2
  exit 1
fi

out=$("$helper" "$small" "$large")
get() { awk -v k="$1" -v f="$2" '$1 == k { print $f }' <<<"$out"; }

echo "phone link (${small} small requests, ${large} large replies of $(get large_bytes 2) bytes)"
status=0
check() { # name goal
  local name=$1 goal=$2
  awk -v n="$name" -v l="$(get "${name}_link" 2)" -v p="$(get "${name}_link" 3)" \
    -v a="$(get "${name}_floor_a" 2)" -v b="$(get "${name}_floor_b" 2)" \
    -v c="$(get "${name}_floor_c" 2)" -v g="$goal" 'BEGIN {
    r = l / (a + b)
    printf "  %-5s link median %.3f ms (p90 %.3f); floors a %.3f ms, b %.3f ms, c %.3f ms\n",
      n, l, p, a, b, c
    printf "        goal:   link / (a + b)     = %.2f (goal <= %.2f) %s\n", r, g, (r <= g ? "ok" : "MISSED")
    printf "        stages: link / (a + b + c) = %.2f (no goal)\n", l / (a + b + c)
    exit (r <= g ? 0 : 1)
  }' || status=1
}
check small 1.5
check large 1.25
printf '  pairing: request to PairedHost %.1f ms; joining a room to the first answer %.1f ms\n' \
  "$(get pairing 2)" "$(get first_answer 2)"
exit $status
