set -euo pipefail
@include shared-first
@dir /usr/local/libexec
@file /usr/local/libexec/display-governor TOLV_DISPLAY_GOVERNOR 0755
@dir /etc/workbench
@file /usr/local/lib/desktop-history.py DESKTOP_HISTORY
@file /usr/local/libexec/claude-desktop-session TOLV_CLAUDE_SESSION
@file /usr/local/libexec/claude-desktop-open TOLV_CLAUDE_OPEN
@file /usr/local/libexec/claude-desktop-start TOLV_CLAUDE_START
sudo chmod 0755 /usr/local/libexec/claude-desktop-session /usr/local/libexec/claude-desktop-open /usr/local/libexec/claude-desktop-start
@include shared-second
@lines /etc/sudoers.d/claude-desktop-open 0440
@file /etc/workbench/desktop-openbox.xml TOLV_CLAUDE_WINDOWS
# A Desktop opened before an update keeps running under its former unit
# until it closes: a linked unit that is still active is left alone.
if ! { [ -L /etc/systemd/system/desktop-session.service ] &&
  systemctl is-active --quiet desktop-session.service; }; then
if [ -L /run/desktop-session ]; then
  sudo rm -f /run/desktop-session
fi
@via /etc/systemd/system/desktop-session.service /etc/systemd/system/.desktop-session.tmp DESKTOP_UNIT
fi
sudo systemctl daemon-reload
