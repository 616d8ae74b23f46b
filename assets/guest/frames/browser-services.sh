# The guest browser services. Runs under the caller's set -euo pipefail as
# the work account with sudo.
sudo rm -f /usr/local/lib/tailnet-client.mjs
@dir /usr/local/lib
@file /usr/local/lib/wait-services.py TOLV_WAIT_SERVICES
@toollib
@dir /usr/local/libexec
@file /usr/local/libexec/display-governor TOLV_DISPLAY_GOVERNOR 0755
@file /usr/local/lib/browser-extension-archive.py TOLV_EXTENSION_ARCHIVE
# The root file system's former resize request and its completion go first.
sudo rm -f /var/lib/rootfs-resize/request /var/lib/rootfs-resize/done
if ! systemd-detect-virt --container --quiet; then
@file /usr/local/libexec/memory-reserve SCRIPT 0755
@file /etc/systemd/system/memory-reserve.service UNIT
sudo systemctl daemon-reload
sudo systemctl enable memory-reserve.service >/dev/null 2>&1 || true
if ! sudo systemctl start memory-reserve.service; then
  echo "Compressed memory reserve unavailable; automatic host memory management remains enabled." >&2
fi
@dir /usr/local/sbin
@file /usr/local/sbin/rootfs-grow ROOTFS_GROW_EOF 0755
@file /etc/systemd/system/rootfs-grow.service UNIT
sudo systemctl daemon-reload
sudo systemctl enable rootfs-grow.service >/dev/null 2>&1 || true
sudo /usr/local/sbin/rootfs-grow || true
fi
@file /usr/local/libexec/service-log TOLV_LOG_RUN 0755
@dir /etc/systemd/journald@services.conf.d
@file /etc/systemd/journald@services.conf.d/limits.conf TOLV_JOURNAL
if systemctl is-active --quiet systemd-journald@services.service; then
  sudo systemctl restart systemd-journald@services.service || true
fi
@include shared-second
@file /usr/local/libexec/shared-clipboard TOLV_SHARED_CLIPBOARD 0755
@file /usr/local/libexec/input-session TOLV_INPUT_SESSION 0755
@lines /etc/sudoers.d/native-input 0440
@file /usr/local/libexec/desktop-files TOLV_DESKTOP_FILES 0755
@file /usr/local/lib/desktop-downloads.py TOLV_DESKTOP_DOWNLOADS
@file /usr/local/libexec/save-download TOLV_DESKTOP_DOWNLOAD_COPY 0755
@file /usr/local/libexec/apply-theme TOLV_APPLY_THEME 0755
# The Claude Desktop session program belongs to that session: it is only
# brought up to date where the session is installed.
if [ -e /usr/local/libexec/claude-desktop-session ]; then
@file /usr/local/libexec/claude-desktop-session TOLV_CLAUDE_SESSION 0755
fi
@again /usr/local/libexec/save-download TOLV_DOWNLOAD_HELPER 0755
@lines /etc/sudoers.d/save-download 0440
