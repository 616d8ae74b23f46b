#!/usr/bin/env bash
# Guest browser services, side by side with reference programs:
#   browser.sh GUEST_SCRIPTS
# Tool download: tolv_download_tool of a 512 MiB artifact from a local nginx
# over TLS (parallel path, verification and move) against curl -o of the
# same file from the same server followed by sha256sum, in the same run.
# Goal: at most 1.4 times the reference. The single-connection path on a
# 4 MiB file is reported against the same pair.
# Phone browser frame: the median time of /phone-browser/frame for a 390x844
# viewport at quality 70 against a bare Page.captureScreenshot of the same
# viewport from a second Chromium started the same way, in the same run.
# Goal: at most 1.3 times the reference.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/tool_download.py" "$1"
exec python3 "$here/phone_browser.py" "$1"
