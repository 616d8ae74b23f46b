name=@NAME@
if ! xrandr --query | awk '{ print $1 }' | grep -qxF "$name"; then
  xrandr --newmode "$name" @TIMING@ +HSync -VSync
  xrandr --addmode VNC-0 "$name"
fi
xrandr --output VNC-0 --mode "$name"
for old in $(xrandr --query | awk '$1 ~ /^(mode-|tolv-)/ { print $1 }'); do
  [ "$old" = "$name" ] && continue
  xrandr --delmode VNC-0 "$old" || true
  xrandr --rmmode "$old" || true
done
