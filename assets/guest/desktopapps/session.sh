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

session=$(mktemp "$home_dir/session.XXXXXX")
started=0
finish() {
  rm -f -- "$session"
  if [ "$started" != 1 ]; then
    sudo systemctl stop "$unit.service" >/dev/null 2>&1 || true
  fi
}
trap finish EXIT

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

app=""
on_term() {
  if [ -n "$app" ]; then
    kill -TERM "$app" 2>/dev/null || true
  fi
  if [ -e "$runtime/stopping" ]; then
    rm -f -- "$runtime/stopping"
    exit 0
  fi
  trap - TERM
  kill -TERM "$$"
}
trap on_term TERM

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

# X authority and the display password.
export XAUTHORITY="$runtime/Xauthority"
: >"$XAUTHORITY"
od -An -N4 -tx1 /dev/urandom | tr -d ' \n' >"$runtime/password"
tigervncpasswd -f <"$runtime/password" >"$runtime/vnc-password"

# Density and screen size.
scale=2
if [ -r /etc/workbench/display-scale ] && [ "$(cat /etc/workbench/display-scale)" = 1.5 ]; then
  scale=1.5
fi
printf '%s\n' "$scale" >"$runtime/display-scale"
printf '%s\n' "$scale" >"$runtime/base-display-scale"
if [ "$scale" = 1.5 ]; then dpi=147456 geometry=1920x1200; else dpi=196608 geometry=2560x1600; fi

: >"$runtime/display"
Xtigervnc -displayfd 3 -geometry "$geometry" -depth 24 -rfbport -1 -nolisten tcp \
  -rfbunixpath "$runtime/vnc.sock" -rfbunixmode 0600 -auth "$XAUTHORITY" \
  -SecurityTypes VncAuth -PasswordFile "$runtime/vnc-password" \
  3>"$runtime/display" >/dev/null 2>&1 &
for _ in $(seq 100); do
  [ ! -s "$runtime/display" ] || break
  sleep 0.05
done
display_number=$(tr -dc '0-9' <"$runtime/display")
export DISPLAY=":$display_number"
xauth -f "$XAUTHORITY" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$(mcookie)" >/dev/null
dbus-update-activation-environment DISPLAY XAUTHORITY XDG_RUNTIME_DIR >/dev/null 2>&1 || true
printf '%s' "${DBUS_SESSION_BUS_ADDRESS:-}" >"$runtime/bus-address"

# Window manager, window keeper and display governor.
cat >"$runtime/windows.xml" <<'TOLV_APP_WINDOWS'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <desktops><number>1</number></desktops>
  <applications>
    <application type="normal"><decor>no</decor><maximized>yes</maximized></application>
  </applications>
</openbox_config>
TOLV_APP_WINDOWS
openbox --config-file "$runtime/windows.xml" >/dev/null 2>&1 &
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
if [ -x /usr/local/libexec/display-governor ]; then
  /usr/local/libexec/display-governor >/dev/null 2>&1 &
fi

# Display settings.
theme=
if [ -r "$HOME/.config/workbench/theme-variant" ]; then
  theme=$(head -n 1 "$HOME/.config/workbench/theme-variant" || true)
fi
{
  printf 'Xft/DPI %s\nGdk/WindowScalingFactor 1\nGdk/UnscaledDPI %s\n' "$dpi" "$dpi"
  printf 'Xft/Antialias 1\nXft/Hinting 1\nXft/HintStyle "hintslight"\nXft/RGBA "none"\n'
  printf 'Gtk/DecorationLayout ":"\n'
  if [ "$scale" = 1.5 ]; then printf 'Gtk/EnableAnimations 0\n'; fi
  case $theme in
    dark) printf 'Net/ThemeName "Adwaita-dark"\nGtk/ApplicationPreferDarkTheme 1\n' ;;
    light) printf 'Net/ThemeName "Adwaita"\nGtk/ApplicationPreferDarkTheme 0\n' ;;
  esac
} >"$runtime/xsettings.conf"
if [ -n "$theme" ] && [ -x /usr/local/libexec/apply-theme ]; then
  /usr/local/libexec/apply-theme "$theme" >/dev/null 2>&1 || true
fi
if { [ "$theme" = dark ] || [ "$theme" = light ]; } && command -v gsettings >/dev/null; then
  gsettings set org.gnome.desktop.interface color-scheme "prefer-$theme" >/dev/null 2>&1 || true
fi
xsettingsd --config "$runtime/xsettings.conf" >/dev/null 2>&1 &
printf '%s\n' "$!" >"$runtime/xsettings.pid"
owned=0
for _ in $(seq 60); do
  if /usr/bin/python3 -I -c '
import sys
from Xlib import display
d = display.Display()
sys.exit(0 if d.get_selection_owner(d.intern_atom("_XSETTINGS_S0")) else 1)
' >/dev/null 2>&1; then
    owned=1
    break
  fi
  sleep 0.05
done
if [ "$owned" != 1 ]; then
  echo "Display settings unavailable" >&2
  exit 1
fi

# The instance's own keyring, unlocked with the key from the unlock pipe.
mkdir -p -- "$home_dir/keyring"
mkfifo -m 0600 "$runtime/unlock"
XDG_DATA_HOME="$home_dir/keyring" gnome-keyring-daemon --unlock --components=secrets \
  <"$runtime/unlock" >/dev/null 2>&1 || true
rm -f -- "$runtime/unlock"
unlocked=0
for _ in $(seq 60); do
  if /usr/bin/python3 -I -c '
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
reply = bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                      "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("org.freedesktop.Secret.Collection", "Locked")),
                      GLib.VariantType("(v)"), 0, 2000, None)
sys.exit(1 if reply.unpack()[0] else 0)
' >/dev/null 2>&1; then
    unlocked=1
    break
  fi
  sleep 0.1
done
[ "$unlocked" = 1 ]
: >"$runtime/keyring-ready"

# The file broker.
if [ -x /usr/local/libexec/desktop-files ]; then
  /usr/local/libexec/desktop-files >/dev/null 2>&1 &
  broker=$!
  for _ in $(seq 100); do
    [ ! -S "$runtime/files.sock" ] || break
    kill -0 "$broker" 2>/dev/null || exit 1
    sleep 0.1
  done
  [ -S "$runtime/files.sock" ]
  export GTK_USE_PORTAL=1
fi

notify=${NOTIFY_SOCKET:-}
unset NOTIFY_SOCKET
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

# shellcheck source=/dev/null
. /usr/local/lib/desktop-start.sh
status=0
desktop_start "$runtime" "$unit.service" \
  sudo systemd-run --quiet --collect "--unit=$unit" --service-type=notify \
  "--property=User=$(id -un)" "--property=RuntimeDirectory=$unit" \
  --property=RuntimeDirectoryMode=0700 --property=NotifyAccess=all \
  --property=TimeoutStartSec=60 --property=TimeoutStopSec=8 \
  "--property=ExecStop=/bin/bash /usr/local/lib/desktop-finish.sh $runtime $unit.service" \
  --property=KillMode=control-group --property=EnvironmentFile=-/etc/workbench/environment \
  /usr/bin/dbus-run-session -- /bin/bash "$session" "$home_dir" "$record" ||
  status=$?
if [ "$status" != 0 ]; then
  exit "$status"
fi
started=1
exit 0
