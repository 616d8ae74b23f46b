#!/usr/bin/env bash
# Guest desktop programs, side by side with reference programs:
#   desktop.sh GUEST_SCRIPTS
# The desktop file service's upload of 512 MiB through files.sock (curl
# --unix-socket -T) against the same upload into a bare socat relay that
# writes a file on the same filesystem. Goal: at most 1.5 times the relay.
# Runs as root in a private guest (the tests' guestns), so that the
# programs sit at their guest paths without changing this computer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/desktop_upload.py" "$1"
