#!/bin/bash
# The phone desktop view's unit command.
#   session.sh             the phone network proxy (network.mjs, its port in
#                          /run/phone-desktop/proxy), the phone's own display
#                          :79 for the links opened there, and the view on the
#                          Claude Desktop display :78 with the session's X
#                          authority (serves view.sock in /run/phone-desktop);
#                          all end with the view
#   session.sh --restore   gives the computer its display back (after a stop)
set -euo pipefail
umask 077
export PHONE_RUNTIME=/run/phone-desktop
view() {
  DISPLAY=:78 XAUTHORITY=/run/desktop-session/Xauthority \
    /usr/bin/python3 -I /usr/local/lib/phone-desktop/view.py "$@"
}
if [ "$#" -gt 0 ]; then
  view "$@"
  exit
fi

children=()
finish() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap finish EXIT
trap 'exit 143' TERM INT HUP

# 1. The phone network proxy. The view does not start without it: a link
# opened for the phone leaves through it or not at all.
rm -f -- "$PHONE_RUNTIME/proxy"
/usr/bin/node /usr/local/lib/phone-desktop/network.mjs >/dev/null 2>&1 &
children+=("$!")
for _ in $(seq 200); do
  [ -s "$PHONE_RUNTIME/proxy" ] && break
  kill -0 "${children[0]}" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$PHONE_RUNTIME/proxy" ]; then
  echo "phone network proxy did not start" >&2
  exit 1
fi

# 2. The phone's own display :79, with an X authority of this account only,
# its window manager, and the phone's link opener first on the path of what
# runs there. Without it the view still serves the Claude Desktop window.
auth="$PHONE_RUNTIME/Xauthority"
: >"$auth"
if xauth -f "$auth" add :79 MIT-MAGIC-COOKIE-1 "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" \
  >/dev/null 2>&1; then
  Xtigervnc :79 -geometry "${PHONE_WIDTH:-400}x${PHONE_HEIGHT:-640}" -depth 24 -nolisten tcp \
    -rfbport -1 -SecurityTypes None -auth "$auth" >/dev/null 2>&1 &
  children+=("$!")
  up=0
  for _ in $(seq 100); do
    if DISPLAY=:79 XAUTHORITY="$auth" xdpyinfo >/dev/null 2>&1; then
      up=1
      break
    fi
    sleep 0.1
  done
  if [ "$up" = 1 ]; then
    DISPLAY=:79 XAUTHORITY="$auth" XDG_RUNTIME_DIR="$PHONE_RUNTIME" \
      PATH="/usr/local/lib/phone-desktop:$PATH" \
      openbox --config-file /usr/local/lib/phone-desktop/openbox.xml >/dev/null 2>&1 &
    children+=("$!")
  else
    echo "phone display :79 did not start" >&2
  fi
fi

# 3. The view; when it ends (after 120 s without requests) the rest ends too.
view &
children+=("$!")
status=0
wait "$!" || status=$?
exit "$status"
