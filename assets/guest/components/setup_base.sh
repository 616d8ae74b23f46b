set -euo pipefail
#@ apt_get.sh
tolv_apt_get update
tolv_apt_get install -y --no-install-recommends locales tzdata iproute2 iptables \
  tigervnc-standalone-server openbox xdg-utils x11-xserver-utils tigervnc-tools novnc websockify \
  fonts-noto-cjk fonts-noto-color-emoji python3-xlib xsettingsd
if ! id -u tolv-browser >/dev/null 2>&1; then
  sudo useradd --create-home --shell /bin/bash tolv-browser
fi
sudo python3 - "$(id -un)" <<'TOLV_BROWSER_ACCOUNT'
#@ browser_account.py
TOLV_BROWSER_ACCOUNT
