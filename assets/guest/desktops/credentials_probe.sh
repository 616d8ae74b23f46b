# The default Claude Desktop session's display password, its density and
# whether it runs a settings manager, one a line. Fails unless the session
# runs. Runs as the work user.
set -eu
systemctl is-active --quiet desktop-session.service
if ! password=$(cat "$HOME/.config/workbench/desktop-password" 2>/dev/null); then
  password=$(cat "$HOME/.config/tolv/desktop-password")
fi
printf '%s\n' "$password"
scale=""
if [ -f /run/desktop-session/base-display-scale ]; then
  scale=$(cat /run/desktop-session/base-display-scale)
elif [ -f /run/desktop-session/display-scale ]; then
  scale=$(cat /run/desktop-session/display-scale)
fi
printf '%s\n' "$scale"
if [ -e /run/desktop-session/xsettings.pid ]; then
  printf 'dynamic\n'
fi
