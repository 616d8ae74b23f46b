#!/usr/bin/env bash
# Guest desktop programs, side by side with reference programs:
#   desktop.sh GUEST_SCRIPTS
# The desktop file service's upload of 512 MiB through files.sock (curl
# --unix-socket -T) against the same upload into a bare socat relay that
# writes a file on the same filesystem. Goal: at most 1.5 times the relay.
# The phone desktop view's frame of a 1600x1000 window through phoneDesktop
# (sudo, control.py, view.sock, JPEG, Base64) against ImageMagick's
# import -window ID -quality 92 jpeg:- of the same window. Goal: at most 1.5
# times import; the shares of sudo and the interpreter start are reported.
# Both run as root in private guests (the tests' guestns), so that the
# programs sit at their guest paths without changing this computer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/desktop_upload.py" "$1"
python3 "$here/phone_frames.py" "$1"
