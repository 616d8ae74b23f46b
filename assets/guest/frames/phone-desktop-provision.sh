set -euo pipefail
@dir /usr/local/lib/phone-desktop
# The view needs the imaging and X modules and the display-settings daemon
# of the Claude Desktop session; a guest without them keeps working.
if [ -x /usr/bin/claude-desktop ] && { ! command -v xsettingsd >/dev/null 2>&1 ||
  ! /usr/bin/python3 -I -c 'import PIL, Xlib' >/dev/null 2>&1; }; then
  if ! sudo env DEBIAN_FRONTEND=noninteractive APT_CONFIG="${TOLV_APT_CONFIG:-/dev/null}" \
    apt-get install -y --no-install-recommends python3-pil python3-xlib xsettingsd </dev/null >/dev/null 2>&1; then
    echo "手机 Desktop 组件暂未就绪，可在电脑上修复 Desktop 安装。" >&2
  fi
fi
@file /usr/local/lib/phone-desktop/control.py PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/session.sh PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/xdg-open PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/handler.desktop PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/openbox.xml PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/view.py PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/network.mjs PHONE_DESKTOP_FILE
@file /usr/local/lib/browser-phone-desktop.mjs PHONE_DESKTOP_FILE
sudo chmod 0755 /usr/local/lib/phone-desktop/control.py /usr/local/lib/phone-desktop/session.sh /usr/local/lib/phone-desktop/xdg-open
@lines /etc/sudoers.d/phone-desktop 0440
