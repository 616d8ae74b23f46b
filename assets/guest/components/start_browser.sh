sudo install -d -m 0700 -o tolv-browser -g tolv-browser /home/tolv-browser/.vnc
sudo install -m 0600 -o tolv-browser -g tolv-browser /dev/null /home/tolv-browser/.vnc/passwd.new
tolv_work_cat "$tolv_user_home/.config/workbench/browser-password" | tigervncpasswd -f |
  sudo tee /home/tolv-browser/.vnc/passwd.new >/dev/null
sudo mv -f /home/tolv-browser/.vnc/passwd.new /home/tolv-browser/.vnc/passwd
sudo systemctl stop browser-session.service || true

if ! dpkg-query -W -f='${Status}' chromium-l10n 2>/dev/null | grep 'install ok installed' >/dev/null; then
  sudo find /var/lib/apt/lists -maxdepth 1 -type f -empty -delete
  tolv_apt_get -o APT::Update::Error-Mode=any update
  tolv_apt_get install -y --no-install-recommends --no-remove chromium-l10n
fi

#@ browser_control.sh

sudo -n -u tolv-browser -H env BROWSER_LANG="$BROWSER_LANG" GUEST_THEME="${GUEST_THEME:-}" python3 - <<'PYCODE'
#@ browser_preferences.py
PYCODE
if [ "${GUEST_THEME:-}" = light ] || [ "${GUEST_THEME:-}" = dark ]; then
  sudo -n -u tolv-browser -H env GUEST_THEME="$GUEST_THEME" python3 - <<'PYTHEME' || echo "theme: browser preference not updated"
#@ browser_theme.py
PYTHEME
fi
sudo systemctl reset-failed browser-display.service browser-window-manager.service \
  browser-session.service browser-web-viewer.service display-governor.service 2>/dev/null || true
