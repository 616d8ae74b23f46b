#!/bin/bash
# The phone desktop view's unit command: runs the view on the Claude Desktop
# display :78 with the session's X authority.
#   session.sh             the view (serves view.sock in /run/phone-desktop)
#   session.sh --restore   gives the computer its display back (after a stop)
set -euo pipefail
umask 077
export DISPLAY=:78
export XAUTHORITY=/run/desktop-session/Xauthority
export PHONE_RUNTIME=/run/phone-desktop
exec /usr/bin/python3 -I /usr/local/lib/phone-desktop/view.py "$@"
