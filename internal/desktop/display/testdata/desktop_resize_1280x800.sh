# Sets a display to the viewer's size and, where its session runs a
# settings manager, to the viewer's pixel density. The caller fills in the
# runtime directory, the environment text, the requested size and density,
# the size record and the mode commands.
set -eu
export DISPLAY=:78 XAUTHORITY=/run/desktop-session/Xauthority
dir=/run/desktop-session
exec 9>"$dir/resize.lock"
flock 9
requested=1.5
manager=
pid=$(cat "$dir/xsettings.pid" 2>/dev/null || true)
case "$pid" in
  '' | *[!0-9]*) ;;
  *) if [ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" = xsettingsd ]; then manager=$pid; fi ;;
esac
scale=
if [ -n "$manager" ]; then
  if [ -n "$requested" ]; then
    scale=$requested
    printf 'scale %s\n' "$scale"
  else
    scale=$(cat "$dir/base-display-scale" 2>/dev/null || true)
    [ -n "$scale" ] || scale=2
  fi
fi
printf '%s %s %s\n' 1280 800 "$scale" >/run/desktop-session/desktop-size
if [ -e /run/phone-desktop/layout.json ]; then exit 0; fi
if [ -n "$manager" ] && [ "$scale" != "$(cat "$dir/display-scale" 2>/dev/null || true)" ]; then
  dpi=$(awk -v s="$scale" 'BEGIN { printf "%.0f", s * 96 * 1024 }')
  {
    printf 'Xft/DPI %s\n' "$dpi"
    printf 'Gdk/WindowScalingFactor 1\n'
    printf 'Gdk/UnscaledDPI %s\n' "$dpi"
    printf 'Xft/Antialias 1\n'
    printf 'Xft/Hinting 1\n'
    printf 'Xft/HintStyle "hintslight"\n'
    printf 'Xft/RGBA "none"\n'
    if [ -r "$dir/xsettings.fixed" ]; then
      cat "$dir/xsettings.fixed"
    else
      printf 'Gtk/DecorationLayout ":"\n'
    fi
  } >"$dir/xsettings.conf.new"
  mv -f "$dir/xsettings.conf.new" "$dir/xsettings.conf"
  kill -HUP "$manager"
  printf '%s\n' "$scale" >"$dir/display-scale"
fi
name=mode-1280x800
if ! xrandr --query | awk '{ print $1 }' | grep -qxF "$name"; then
  xrandr --newmode "$name" 63.606 1280 1288 1296 1312 800 801 802 808 +HSync -VSync
  xrandr --addmode VNC-0 "$name"
fi
xrandr --output VNC-0 --mode "$name"
for old in $(xrandr --query | awk '$1 ~ /^(mode-|tolv-)/ { print $1 }'); do
  [ "$old" = "$name" ] && continue
  xrandr --delmode VNC-0 "$old" || true
  xrandr --rmmode "$old" || true
done
