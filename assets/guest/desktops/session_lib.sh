# Shared steps of the desktop session programs (account desktops and
# plugin desktop applications), composed into each session program before
# it is sent. Every function works on the unit's runtime folder $runtime.

# The termination signal: stop the application; a stop through the stop
# hook (its marker present) ends the session with 0.
session_on_term() {
  if [ -n "${app:-}" ]; then
    kill -TERM "$app" 2>/dev/null || true
  fi
  if [ -e "$runtime/stopping" ]; then
    rm -f -- "$runtime/stopping"
    exit 0
  fi
  trap - TERM
  kill -TERM "$$"
}

# The display password (4 random bytes as 8 hexadecimal digits) and the
# VNC password file made from it.
session_password() {
  od -An -N4 -tx1 /dev/urandom | tr -d ' \n' >"$runtime/password"
  tigervncpasswd -f <"$runtime/password" >"$runtime/vnc-password"
}

# The density: 1.5 when the guest's setting says so, else 2; sets scale,
# dpi and geometry.
session_density() {
  scale=2
  if [ -r /etc/workbench/display-scale ] && [ "$(cat /etc/workbench/display-scale)" = 1.5 ]; then
    scale=1.5
  fi
  printf '%s\n' "$scale" >"$runtime/display-scale"
  printf '%s\n' "$scale" >"$runtime/base-display-scale"
  if [ "$scale" = 1.5 ]; then
    dpi=147456
    geometry=1920x1200
  else
    dpi=196608
    geometry=2560x1600
  fi
}

# The X server on a free display number (written into display), waited for
# up to 5 s; exports DISPLAY and adds a cookie for it.
session_display() {
  : >"$runtime/display"
  Xtigervnc -displayfd 3 -geometry "$geometry" -depth 24 -rfbport -1 -nolisten tcp \
    -rfbunixpath "$runtime/vnc.sock" -rfbunixmode 0600 -auth "$XAUTHORITY" \
    -SecurityTypes VncAuth -PasswordFile "$runtime/vnc-password" \
    3>"$runtime/display" >/dev/null 2>&1 &
  for _ in $(seq 100); do
    [ ! -s "$runtime/display" ] || break
    sleep 0.05
  done
  local number
  number=$(tr -dc '0-9' <"$runtime/display")
  export DISPLAY=":$number"
  xauth -f "$XAUTHORITY" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$(mcookie)" >/dev/null
}

# openbox with one desktop and every normal window undecorated and
# maximised, and the display governor when installed.
session_window_manager() {
  cat >"$runtime/windows.xml" <<'TOLV_SESSION_WINDOWS'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <desktops><number>1</number></desktops>
  <applications>
    <application type="normal"><decor>no</decor><maximized>yes</maximized></application>
  </applications>
</openbox_config>
TOLV_SESSION_WINDOWS
  openbox --config-file "$runtime/windows.xml" >/dev/null 2>&1 &
  if [ -x /usr/local/libexec/display-governor ]; then
    /usr/local/libexec/display-governor >/dev/null 2>&1 &
  fi
}

# The fixed display settings: no window buttons, no animations at 1.5.
session_fixed_settings() {
  {
    printf 'Gtk/DecorationLayout ":"\n'
    if [ "$scale" = 1.5 ]; then
      printf 'Gtk/EnableAnimations 0\n'
    fi
  } >"$runtime/xsettings.fixed"
}

# The theme named in HOME_DIR/.config/workbench/theme-variant: its lines
# added to xsettings.fixed, applied to that home and to the desktop
# interface settings.
session_theme() {
  local home=$1 theme=
  if [ -r "$home/.config/workbench/theme-variant" ]; then
    theme=$(head -n 1 "$home/.config/workbench/theme-variant" || true)
  fi
  case $theme in
    dark) printf 'Net/ThemeName "Adwaita-dark"\nGtk/ApplicationPreferDarkTheme 1\n' >>"$runtime/xsettings.fixed" ;;
    light) printf 'Net/ThemeName "Adwaita"\nGtk/ApplicationPreferDarkTheme 0\n' >>"$runtime/xsettings.fixed" ;;
  esac
  if [ -n "$theme" ] && [ -x /usr/local/libexec/apply-theme ]; then
    HOME=$home /usr/local/libexec/apply-theme "$theme" >/dev/null 2>&1 || true
  fi
  if { [ "$theme" = dark ] || [ "$theme" = light ]; } && command -v gsettings >/dev/null; then
    gsettings set org.gnome.desktop.interface color-scheme "prefer-$theme" >/dev/null 2>&1 || true
    if [ "$theme" = dark ]; then
      gsettings set org.gnome.desktop.interface gtk-theme Adwaita-dark >/dev/null 2>&1 || true
    else
      gsettings set org.gnome.desktop.interface gtk-theme Adwaita >/dev/null 2>&1 || true
    fi
  fi
}

# The settings daemon with the DPI, font rendering and the fixed lines of
# xsettings.fixed; its pid in xsettings.pid; waits up to 3 s for its
# selection owner and fails with the given text.
session_settings() {
  local failure=$1 owned=0
  {
    printf 'Xft/DPI %s\nGdk/WindowScalingFactor 1\nGdk/UnscaledDPI %s\n' "$dpi" "$dpi"
    printf 'Xft/Antialias 1\nXft/Hinting 1\nXft/HintStyle "hintslight"\nXft/RGBA "none"\n'
    cat "$runtime/xsettings.fixed"
  } >"$runtime/xsettings.conf"
  xsettingsd --config "$runtime/xsettings.conf" >/dev/null 2>&1 &
  printf '%s\n' "$!" >"$runtime/xsettings.pid"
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
    echo "$failure" >&2
    exit 1
  fi
}

# Whether the session bus's default secret collection is unlocked (asked
# with gdbus: a check starts no Python, which takes seconds on a busy
# emulated guest).
session_keyring_unlocked() {
  local reply
  reply=$(gdbus call --session --timeout 2 --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets/aliases/default \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null) ||
    return 1
  [ "$reply" = '(<false>,)' ]
}

# The keyring unlocked with the key that desktop_start writes into the
# unlock pipe; waits up to 6 s for the collection to say so.
session_keyring() {
  mkfifo -m 0600 "$runtime/unlock"
  gnome-keyring-daemon --unlock --components=secrets <"$runtime/unlock" >/dev/null 2>&1 || true
  rm -f -- "$runtime/unlock"
  for _ in $(seq 60); do
    ! session_keyring_unlocked || return 0
    sleep 0.1
  done
  session_keyring_unlocked
}

# Waits for a socket of a background process: CHECKS tries DELAY apart,
# failing at once when the process has ended; then the socket must exist.
session_wait_socket() {
  local pid=$1 socket=$2 checks=$3 delay=$4
  for _ in $(seq "$checks"); do
    [ ! -S "$socket" ] || break
    kill -0 "$pid" 2>/dev/null || exit 1
    sleep "$delay"
  done
  [ -S "$socket" ]
}

# The file broker of the session, when installed: file dialogs go
# through it.
session_file_broker() {
  if [ -x /usr/local/libexec/desktop-files ]; then
    /usr/local/libexec/desktop-files >/dev/null 2>&1 &
    session_wait_socket "$!" "$runtime/files.sock" 100 0.1
    export GTK_USE_PORTAL=1
  fi
}
