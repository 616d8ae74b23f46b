#!/usr/bin/env bash
# The guest browser controller's client through the service, side by side
# with the bare `ssh -W 127.0.0.1:18500` forward in one run, against the
# stand-in guest and its scripted controller (needs root). The figures and
# goals are described in controller.py, which measures; this script starts
# the test harness's full service, creates the account, starts the
# environment, scripts the controller and hands the details over.
#
#   bench/browser/controller.sh [FULLMODE-HARNESS]
#
# BENCH_CALLS (300), BENCH_STREAM_BYTES (268435456) and BENCH_ROUNDS (3)
# size the run. It builds nothing: give it a release build (make bench
# passes its own). Everything lives in a temporary folder removed on the way
# out; every wait is bounded.
set -euo pipefail

harness=${1:-build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness}
bytes=${BENCH_STREAM_BYTES:-268435456}

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/serve.sh"
need_programs "controller bench" "$harness"
need_root "controller bench"
for tool in curl python3 ssh; do
  command -v "$tool" >/dev/null || { echo "controller bench: $tool is missing" >&2; exit 1; }
done
harness=$(abs_path "$harness")

root=$(mktemp -d "${TMPDIR:-/tmp}/tolv-controller-bench-XXXXXX")
pid=""
trap 'serve_cleanup "$root"' EXIT

cfg=$root/cfg
mkdir -p "$cfg"
chmod 0700 "$cfg"
# The service's own environment runtime, whose start runs the scripted
# controller inside the stand-in guest.
(umask 077 && echo '{"runtime":"local"}' >"$cfg/harness.json")
serve_start "$harness" "$root" "controller bench"
start_standin_guest "controller bench" "$cfg" "bench-pass-0123!"
instance=$(dirname "$ssh_config")
target=$(awk '$1 == "Host" { print $2; exit }' "$ssh_config")
token=$(ssh -F "$ssh_config" "$target" "sudo -n cat /etc/workbench/browser-control.json" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
[ -n "$token" ] || { echo "controller bench: no controller token" >&2; exit 1; }

upload_id=0b6c1c7e-4d0e-4a8a-9f55-1a2b3c4d5e6f
download_id=5f0e2a5c-8f7d-4c1e-b2a3-6d5c4b3a2f10
saved_id=9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d
payload=$root/payload.bin
head -c "$bytes" /dev/urandom >"$payload"
cp "$payload" "$instance/bench-download.bin"
chmod 0644 "$instance/bench-download.bin"

# The controller's replies: a 200-byte /info, the tabs with the upload
# window and a retryable failed download, and that download's bytes.
python3 - "$instance" "$upload_id" "$download_id" <<'PY'
import json, os, sys
instance, upload_id, download_id = sys.argv[1:4]
info = '{"ok":true,"info":"' + "x" * 170 + '"}'
script = {
    "POST /info": {"body": info, "pad_to": 200},
    "GET /tabs": {"body": {"tabs": [], "uploads": [{"id": upload_id}],
                           "downloads": [{"id": download_id, "name": "payload.bin",
                                          "state": "failed", "retryable": True}]}},
    "GET /download-file": {"file": os.path.join(instance, "bench-download.bin"),
                           "content_type": "application/octet-stream"},
}
path = os.path.join(instance, "browser-controller-script.json")
with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
    json.dump(script, f)
PY

# A saved download of this computer's store, served from its file.
saved_file=$root/saved.bin
cp "$payload" "$saved_file"
mkdir -m 0700 "$cfg/browser-downloads"
(umask 077 && printf '{"id":"%s","name":"saved.bin","path":"%s","saved_at":"2026-01-01T00:00:00Z"}' \
  "$saved_id" "$saved_file" >"$cfg/browser-downloads/$saved_id.json")

BENCH_PORT=$port BENCH_COOKIE=$cookie BENCH_ORIGIN=$origin BENCH_SSH_CONFIG=$ssh_config BENCH_TARGET=$target \
  BENCH_TOKEN=$token BENCH_INSTANCE=$instance BENCH_SERVICE_PID=$pid \
  BENCH_UPLOAD_ID=$upload_id BENCH_DOWNLOAD_ID=$download_id BENCH_SAVED_ID=$saved_id \
  BENCH_PAYLOAD=$payload BENCH_SAVED_FILE=$saved_file \
  python3 "$here/controller.py"
serve_stop
