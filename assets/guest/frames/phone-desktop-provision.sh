set -euo pipefail
# The view needs the imaging and X modules and the display-settings daemon
# of the Claude Desktop session; a guest without them keeps working.
if [ -x /usr/bin/claude-desktop ] && { ! command -v xsettingsd >/dev/null 2>&1 ||
  ! /usr/bin/python3 -I -c 'import PIL, Xlib' >/dev/null 2>&1; }; then
  if ! sudo env DEBIAN_FRONTEND=noninteractive APT_CONFIG="${TOLV_APT_CONFIG:-/dev/null}" \
    apt-get install -y --no-install-recommends python3-pil python3-xlib xsettingsd </dev/null >/dev/null 2>&1; then
    echo "手机 Desktop 组件暂未就绪，可在电脑上修复 Desktop 安装。" >&2
  fi
fi
# Every environment start runs this: the files are written again only when
# they or this text changed.
@unchanged phone-desktop-files /var/lib/workbench/phone-desktop-provision.stamp
