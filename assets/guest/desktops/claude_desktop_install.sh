# Installs Claude Desktop from the vendor's signed package repository.
# Carried after the shared install helpers (tolv_curl_download and
# tolv_desktop_apt); the service puts the vendor's download host and the
# signing key's pinned fingerprint in front as CLAUDE_DESKTOP_HOST and
# CLAUDE_DESKTOP_KEY_FINGERPRINT.
set -euo pipefail

mkdir -p "$HOME/.config/workbench"
exec 9>"$HOME/.config/workbench/desktop-install.lock"
if ! flock -n 9; then
  echo "Claude Desktop installation is already running." >&2
  exit 1
fi

tolv_claude_desktop_active() {
  local dir name
  if systemctl is-active --quiet desktop-session.service; then
    return 0
  fi
  for dir in /run/desktop-*; do
    [ -d "$dir" ] || continue
    name=${dir#/run/}
    [[ "$name" =~ ^desktop-[0-9a-f]{24}$ ]] || continue
    [ -f "$dir/browser-only" ] && continue
    if systemctl is-active --quiet "$name.service"; then
      return 0
    fi
  done
  return 1
}
if tolv_claude_desktop_active; then
  echo "请先保存工作并关闭 Claude Desktop，再更新或修复安装。" >&2
  exit 1
fi

arch=$(dpkg --print-architecture)
case "$arch" in
  amd64|arm64) ;;
  *)
    echo "Unsupported desktop architecture." >&2
    exit 1
    ;;
esac

echo "正在准备安装依赖…"
tolv_desktop_apt update
tolv_desktop_apt install -y --no-install-recommends \
  ca-certificates curl gnupg dbus-x11 xauth x11-utils x11-xserver-utils \
  tigervnc-standalone-server tigervnc-tools openbox gnome-keyring gcr bubblewrap socat \
  openssh-client libglib2.0-bin ibus ibus-gtk3 gir1.2-ibus-1.0 gir1.2-gtk-3.0 \
  python3-gi python3-pil python3-xlib xsettingsd

claude_desktop_tmp=$(mktemp -d)
# The TLS 1.2 prelude's folder, when there is one, goes with this one.
# shellcheck disable=SC2154 # set by the prelude only when it runs
trap 'rm -rf "$claude_desktop_tmp" ${tolv_tls12_dir:+"$tolv_tls12_dir"}' EXIT

echo "正在验证 Anthropic 安装源…"
key="$claude_desktop_tmp/key.asc"
status=$(tolv_curl_download "$key" --proto '=https' --proto-redir '=https' --fail --location \
  --connect-timeout 15 --write-out '%{http_code}' -o "$key" "$CLAUDE_DESKTOP_HOST/claude-desktop/key.asc") || {
  echo "Anthropic signing key could not be downloaded (HTTP ${status:-none})." >&2
  exit 1
}

fingerprint=$(gpg --batch --show-keys --with-colons "$key" 2>/dev/null |
  awk -F: '$1 == "fpr" { print $10; exit }')
if [ "$fingerprint" != "$CLAUDE_DESKTOP_KEY_FINGERPRINT" ]; then
  echo "Anthropic signing key did not match; installation stopped." >&2
  exit 1
fi

# Only the matched key is trusted: any other key the file carries stays out
# of the keyring.
gnupg="$claude_desktop_tmp/gnupg"
mkdir -m 0700 "$gnupg"
gpg --batch --quiet --homedir "$gnupg" --import "$key" 2>/dev/null || true
gpg --batch --homedir "$gnupg" --armor --export "$fingerprint" >"$claude_desktop_tmp/keyring.asc" 2>/dev/null || true
if [ ! -s "$claude_desktop_tmp/keyring.asc" ]; then
  echo "Anthropic signing key did not match; installation stopped." >&2
  exit 1
fi
keyring=/usr/share/keyrings/claude-desktop-archive-keyring.asc
sudo install -m 0644 "$claude_desktop_tmp/keyring.asc" "$keyring"
printf 'deb [arch=amd64,arm64 signed-by=%s] %s/claude-desktop/apt/stable stable main\n' \
  "$keyring" "$CLAUDE_DESKTOP_HOST" |
  sudo tee /etc/apt/sources.list.d/claude-desktop.list >/dev/null
sudo chmod 0644 /etc/apt/sources.list.d/claude-desktop.list

if declare -F tolv_refresh_apt_sources >/dev/null; then
  tolv_refresh_apt_sources
fi

tolv_desktop_apt update
echo "正在下载并安装 Claude Desktop…"
tolv_desktop_apt install -y --no-install-recommends claude-desktop
if [ "$(dpkg-query -W -f='${Status}' claude-desktop 2>/dev/null)" != "install ok installed" ]; then
  echo "Claude Desktop package is not installed." >&2
  exit 1
fi
echo "Claude Desktop 已安装。"
