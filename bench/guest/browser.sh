#!/usr/bin/env bash
# Guest browser services, side by side with reference programs:
#   browser.sh GUEST_SCRIPTS
# Tool download: tolv_download_tool of a 512 MiB artifact from a local nginx
# over TLS (parallel path, verification and move) against curl -o of the
# same file from the same server followed by sha256sum, in the same run.
# Goal: at most 1.4 times the reference. The single-connection path on a
# 4 MiB file is reported against the same pair.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/tool_download.py" "$1"
