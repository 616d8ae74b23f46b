set -euo pipefail
mkdir -p "$HOME/.local/share/desktop-apps"
(
if ! flock -w 30 9; then
  echo "Desktop application support is being installed by another run; try again later." >&2
  exit 1
fi
@include shared-first
@include shared-second
@file /usr/local/bin/desktop-app-open DESKTOP_APP_OPEN 0755
@dir /usr/local/lib/desktop-apps
@lines /etc/sudoers.d/desktop-apps 0440
) 9>"$HOME/.local/share/desktop-apps/support.lock"
