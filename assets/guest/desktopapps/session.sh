# Opens or closes one plugin desktop application in a display of its own,
# as the transient unit desktop-<id>.service. Runs as the guest link's
# user, with the workbench key on standard input for "start":
#   bash -c <script> -- ID ACTION
set -euo pipefail
umask 077

id=${1:-}
action=${2:-}
if ! [[ $id =~ ^[0-9a-f]{24}$ ]]; then
  echo "Invalid application id." >&2
  exit 1
fi
unit=desktop-$id
home_dir="$HOME/.local/share/desktop-apps/$id"
runtime=/run/$unit
record=/usr/local/lib/desktop-apps/$id/app.json
mkdir -p -- "$home_dir"
exec 8>"$home_dir/launch.lock"
flock -w 55 8 || exit 1

if [ "$action" = stop ]; then
  if systemctl is-active --quiet "$unit.service"; then
    if ! sudo systemctl stop "$unit.service" && systemctl is-active --quiet "$unit.service"; then
      echo "Could not stop the application." >&2
      exit 1
    fi
  fi
  exit 0
fi
[ "$action" = start ] || exit 2

if systemctl is-active --quiet "$unit.service"; then
  exit 0
fi
if [ ! -s "$record" ]; then
  echo "应用尚未安装" >&2
  exit 1
fi
program=$(/usr/bin/python3 -I -c '
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    command = json.load(f).get("command")
print(command[0] if isinstance(command, list) and command and isinstance(command[0], str) else "")
' "$record")
case $program in
  /usr/*/../* | /opt/*/../*) program= ;;
  /usr/?* | /opt/?*) ;;
  *) program= ;;
esac
if [ -z "$program" ]; then
  echo "应用记录无效" >&2
  exit 1
fi
if [ ! -x "$program" ]; then
  echo "应用程序缺失，请修复安装" >&2
  exit 1
fi
sudo systemctl reset-failed "$unit.service" >/dev/null 2>&1 || true

@DESKTOP_LAUNCH_LIB@
launch_session_file "$home_dir"

cat >"$session" <<'TOLV_APP_SESSION'
# The session of one desktop application, inside its unit and session bus:
#   bash SESSION HOME_DIR RECORD
set -euo pipefail
umask 077
home_dir=$1
record=$2
runtime=${RUNTIME_DIRECTORY%%:*}
unset RUNTIME_DIRECTORY
export XDG_RUNTIME_DIR="$runtime"
rm -f -- "$runtime/stopping"

@DESKTOP_SESSION_LIB@
app=""
trap session_on_term TERM

# The application's command and schemes, one word a line.
mapfile -t command < <(/usr/bin/python3 -I -c '
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    record = json.load(f)
for word in record.get("command") or []:
    print(word)
' "$record")
mapfile -t schemes < <(/usr/bin/python3 -I -c '
import json, re, sys
with open(sys.argv[1], encoding="utf-8") as f:
    record = json.load(f)
for scheme in record.get("schemes") or []:
    if isinstance(scheme, str) and re.fullmatch(r"[a-z][a-zA-Z0-9+.-]*", scheme):
        print(scheme)
' "$record")

# Links: the web to the guest browser, the application's own schemes to
# the application, anything else to the file broker.
mkdir -p -- "$runtime/bin"
# shellcheck disable=SC2016 # the opener's own text, expanded when it runs
{
  printf '#!/bin/sh\ncase ${1:-} in\n'
  printf '  http://* | https://* | about:blank) exec /usr/bin/xdg-open "$@" ;;\n'
  for scheme in "${schemes[@]}"; do
    printf '  %s:*) exec %q "$@" ;;\n' "$scheme" "${command[0]}"
  done
  printf '  *) exec /usr/local/libexec/desktop-files --open "$@" ;;\nesac\n'
} >"$runtime/bin/xdg-open"
chmod 0700 "$runtime/bin/xdg-open"
export PATH="$runtime/bin:/usr/bin:/bin"
export BROWSER="$runtime/bin/xdg-open"

# X authority, the display password, the density and the display.
export XAUTHORITY="$runtime/Xauthority"
: >"$XAUTHORITY"
session_password
session_density
session_display
dbus-update-activation-environment DISPLAY XAUTHORITY XDG_RUNTIME_DIR >/dev/null 2>&1 || true
printf '%s' "${DBUS_SESSION_BUS_ADDRESS:-}" >"$runtime/bus-address"

# Window manager, window keeper and display governor.
session_window_manager
/usr/bin/python3 -I - >/dev/null 2>&1 <<'TOLV_APP_KEEPER' &
# Maximises top-level normal windows again (not dialogs, transient,
# fullscreen or hidden ones), at most eight times a window.
import time
from Xlib import X, display
d = display.Display()
root = d.screen().root
atom = d.intern_atom
normal, state = atom("_NET_WM_WINDOW_TYPE_NORMAL"), atom("_NET_WM_STATE")
hidden, full = atom("_NET_WM_STATE_HIDDEN"), atom("_NET_WM_STATE_FULLSCREEN")
horizontal, vertical = atom("_NET_WM_STATE_MAXIMIZED_HORZ"), atom("_NET_WM_STATE_MAXIMIZED_VERT")
counts = {}
while True:
    listed = root.get_full_property(atom("_NET_CLIENT_LIST"), X.AnyPropertyType)
    for wid in (listed.value if listed else []):
        try:
            w = d.create_resource_object("window", wid)
            kind = w.get_full_property(atom("_NET_WM_WINDOW_TYPE"), X.AnyPropertyType)
            states = w.get_full_property(state, X.AnyPropertyType)
            states = list(states.value) if states else []
            if (kind and normal not in kind.value) or w.get_wm_transient_for() or \
                    hidden in states or full in states or \
                    (horizontal in states and vertical in states) or counts.get(wid, 0) >= 8:
                continue
            counts[wid] = counts.get(wid, 0) + 1
            event = display.event.ClientMessage(window=w, client_type=state,
                                                data=(32, [1, horizontal, vertical, 0, 0]))
            root.send_event(event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
            d.flush()
        except Exception:
            continue
    time.sleep(0.5)
TOLV_APP_KEEPER

# Display settings.
session_fixed_settings
session_theme "$HOME"
session_settings "Display settings unavailable"

# The instance's own keyring, unlocked with the key from the unlock pipe.
mkdir -p -- "$home_dir/keyring"
XDG_DATA_HOME="$home_dir/keyring" session_keyring
: >"$runtime/keyring-ready"

session_file_broker

notify=${DESKTOP_NOTIFY_SOCKET:-}
unset DESKTOP_NOTIFY_SOCKET NOTIFY_SOCKET
cd "$HOME"
launch=()
if [ -x /usr/local/libexec/input-session ]; then
  mkdir -p -- "$home_dir/input"
  launch+=(env "HOME=$home_dir/input" /usr/local/libexec/input-session env "HOME=$HOME")
fi
if [ -r /usr/local/bin/client_runtime.py ]; then
  launch+=(/usr/bin/python3 -I /usr/local/bin/client_runtime.py)
fi
"${launch[@]}" "${command[@]}" &
app=$!
printf '%s\n' "$app" >"$runtime/app-pid"
# shellcheck source=/dev/null
. /usr/local/lib/desktop-start.sh
desktop_follow "$app" "$notify"
TOLV_APP_SESSION

launch_unit 60 --property=EnvironmentFile=-/etc/workbench/environment -- \
  /bin/bash "$session" "$home_dir" "$record"
