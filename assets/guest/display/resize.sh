# Sets a display to the viewer's size and, where its session runs a
# settings manager, to the viewer's pixel density. The caller fills in the
# runtime directory, the environment text, the requested size and density,
# the size record and the mode commands.
set -eu
@ENVIRONMENT@
dir=@DIR@
exec 9>"$dir/resize.lock"
flock 9
requested=@SCALE@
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
@SIZE_RECORD@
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
@MODES@
