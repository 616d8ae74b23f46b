# Installs, updates or repairs one plugin desktop application from its
# vendor's source. Runs as the workspace user after the install variables
# (app_id, app_source, ...); every privileged step goes through sudo.
# shellcheck disable=SC2154 # the app_* variables are the lines before this program
set -euo pipefail

desktop_apps_lib=/usr/local/lib/desktop-apps
desktop_apps_opt=/opt/desktop-apps
desktop_app_source_dirs=(/etc/apt/sources.list.d /usr/share/keyrings /etc/apt/keyrings /etc/apt/trusted.gpg.d)
desktop_app_tmp=""
desktop_app_created=()

desktop_app_say() { printf '%s\n' "$*"; }
desktop_app_fail() {
  printf '%s\n' "$1" >&2
  exit "${2:-1}"
}

desktop_app_cleanup() {
  local f
  for f in "${desktop_app_created[@]}"; do
    if [ -n "$f" ]; then sudo rm -f -- "$f" 2>/dev/null || true; fi
  done
  if [ -n "$desktop_app_tmp" ]; then rm -rf -- "$desktop_app_tmp"; fi
  if [ -n "${tolv_tls12_dir:-}" ]; then rm -rf -- "$tolv_tls12_dir"; fi
}

# desktop_app_take FILE: a file this run created is kept.
desktop_app_take() {
  local f kept=()
  for f in "${desktop_app_created[@]}"; do
    [ "$f" = "$1" ] || kept+=("$f")
  done
  desktop_app_created=("${kept[@]}")
}

# desktop_app_resolve ARCH: runs the plugin's resolver and sets
# release_version, release_url and release_sha256.
desktop_app_resolve() {
  local arch=$1 program output
  local -a args=()
  if [ -z "${app_resolver:-}" ]; then
    desktop_app_fail "插件未能给出最新版本"
  fi
  program="$desktop_app_tmp/resolve.$app_resolver_kind"
  printf '%s' "$app_resolver" | base64 -d >"$program" || desktop_app_fail "插件未能给出最新版本"
  mapfile -t args < <(python3 -I -c 'import json, sys
for a in json.loads(sys.argv[1]):
    print(str(a).replace("\n", " "))' "${app_resolver_args:-[]}")
  local -a run=(bash "$program")
  if [ "$app_resolver_kind" = py ]; then run=(python3 -I "$program"); fi
  output=$(cd "$desktop_app_tmp" && env -i HOME="$HOME" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    ${http_proxy:+http_proxy="$http_proxy"} ${https_proxy:+https_proxy="$https_proxy"} \
    ${HTTP_PROXY:+HTTP_PROXY="$HTTP_PROXY"} ${HTTPS_PROXY:+HTTPS_PROXY="$HTTPS_PROXY"} \
    timeout 90 "${run[@]}" "$arch" "${args[@]}" </dev/null | head -c 65536) || true
  local checked
  checked=$(printf '%s' "$output" | python3 -I -c '
import json, re, sys
from urllib.parse import urlsplit

hosts = sys.argv[1].split()
def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)
try:
    reply = json.loads(sys.stdin.read())
except ValueError:
    fail("插件未能给出最新版本：返回内容不是 JSON")
if not isinstance(reply, dict):
    fail("插件未能给出最新版本")
version = reply.get("version")
if not isinstance(version, str) or not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9.+_~-]{0,63}", version):
    fail("插件给出的版本号无效")
url = reply.get("url")
if not isinstance(url, str) or not url or len(url) > 2048 or re.search(r"[ \t\r\n\\\"\x27]", url):
    fail("插件给出的下载地址无效")
try:
    parts = urlsplit(url)
    port = parts.port
except ValueError:
    fail("下载地址不在插件声明的官方下载站点内")
if (parts.scheme != "https" or parts.username is not None or parts.password is not None
        or port not in (None, 443) or (parts.hostname or "") not in hosts):
    fail("下载地址不在插件声明的官方下载站点内")
digest = reply.get("sha256", "")
if not isinstance(digest, str) or not re.fullmatch(r"(|[0-9A-Fa-f]{64})", digest):
    fail("插件给出的校验值无效")
print(version)
print(url)
print(digest.lower())
' "${app_hosts:-}")
  release_version=$(sed -n 1p <<<"$checked")
  release_url=$(sed -n 2p <<<"$checked")
  release_sha256=$(sed -n 3p <<<"$checked")
}

# desktop_app_download: downloads the resolved release into the cache and
# sets release_file. An attempt worth another is followed by a pause of 2 s,
# then 4 s (desktop_app_retry_pause, when the job sets it, in place of 2).
desktop_app_download() {
  local cache="$HOME/.cache/desktop-apps/$app_id" key part entry attempt=1 status code
  mkdir -p -- "$cache"
  chmod 0700 "$cache"
  key=$(printf '%s\n%s' "$release_version" "$release_url" | sha256sum | cut -c1-16)
  part="$cache/$key.part"
  for entry in "$cache"/* "$cache"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    case "$entry" in "$part" | "$part.ranges") continue ;; esac
    rm -rf -- "$entry"
  done
  desktop_app_say "正在从官方站点下载 $release_version…"
  while :; do
    status=0
    code=$(tolv_curl_download "$part" --proto '=https' --proto-redir '=https' --location --max-redirs 5 \
      --fail --connect-timeout 15 --continue-at - --output "$part" --write-out '%{http_code}' \
      "$release_url") || status=$?
    if [ "$status" -eq 0 ]; then
      if [ -n "$release_sha256" ] && [ "$(sha256sum -- "$part" | cut -d' ' -f1)" != "$release_sha256" ]; then
        rm -rf -- "$part" "$part.ranges"
        desktop_app_fail "下载文件校验失败，安装已停止。"
      fi
      release_file="$cache/$key"
      mv -f -- "$part" "$release_file"
      return 0
    fi
    local again=0 pause=1
    if [ "$code" = 416 ]; then
      rm -rf -- "$part" "$part.ranges"
      again=1
      pause=0
    else
      case "$status" in
        33 | 36) rm -rf -- "$part" "$part.ranges"; again=1 ;;
        5 | 6 | 7 | 18 | 28 | 35 | 52 | 55 | 56 | 92) again=1 ;;
        22) case "$code" in 408 | 429 | 500 | 502 | 503 | 504) again=1 ;; esac ;;
      esac
    fi
    if [ "$again" -ne 1 ] || [ "$attempt" -ge 3 ]; then
      exit "$status"
    fi
    if [ "$pause" -eq 1 ]; then sleep "$((${desktop_app_retry_pause:-2} * attempt))"; fi
    attempt=$((attempt + 1))
    desktop_app_say "下载中断，正在续传重试（$attempt/3）…"
  done
}

desktop_app_list_sources() {
  local d
  for d in "${desktop_app_source_dirs[@]}"; do
    sudo find "$d" -mindepth 1 -maxdepth 1 \( -type f -o -type l \) 2>/dev/null || true
  done | LC_ALL=C sort -u
}

desktop_app_valid_package() {
  [[ $1 =~ ^[a-z0-9][a-z0-9+.-]{1,62}$ ]]
}

desktop_app_package_version() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true
}

desktop_app_install_apt() {
  local list="/etc/apt/sources.list.d/desktop-app-$app_id.list"
  local keyring="/usr/share/keyrings/desktop-app-$app_id.gpg"
  local others=""
  others=$(sudo grep -rlsF -- "$app_repository" /etc/apt/sources.list.d /etc/apt/sources.list 2>/dev/null |
    grep -vxF -- "$list" || true)
  if [ -z "$others" ]; then
    desktop_app_say "正在验证官方安装源…"
    local gnupg="$desktop_app_tmp/gnupg"
    mkdir -m 0700 -- "$gnupg"
    curl --fail --silent --show-error --location --proto '=https' --proto-redir '=https' \
      --connect-timeout 15 --output "$desktop_app_tmp/key.asc" "$app_key"
    gpg --batch --quiet --homedir "$gnupg" --import "$desktop_app_tmp/key.asc" 2>/dev/null || true
    if ! gpg --batch --homedir "$gnupg" --with-colons --fingerprint 2>/dev/null |
      awk -F: '$1 == "fpr" { print toupper($10) }' | grep -qxF -- "$app_fingerprint"; then
      desktop_app_fail "官方签名密钥与插件声明的指纹不符，安装已停止。"
    fi
    gpg --batch --homedir "$gnupg" --export "$app_fingerprint" >"$desktop_app_tmp/keyring.gpg"
    [ -e "$keyring" ] || desktop_app_created+=("$keyring")
    sudo install -m 0644 -o root -g root "$desktop_app_tmp/keyring.gpg" "$keyring"
    [ -e "$list" ] || desktop_app_created+=("$list")
    printf 'deb [arch=%s signed-by=%s] %s %s %s\n' "$desktop_app_arch" "$keyring" "$app_repository" \
      "$app_suite" "$app_components" >"$desktop_app_tmp/source.list"
    sudo install -m 0644 -o root -g root "$desktop_app_tmp/source.list" "$list"
  else
    sudo rm -f -- "$list" "$keyring"
  fi
  # The maintenance run's package-source view, rebuilt with this id's own
  # list and without other applications' ones.
  if declare -F tolv_refresh_apt_sources >/dev/null; then tolv_refresh_apt_sources; fi
  tolv_desktop_apt update
  desktop_app_say "正在下载并安装最新版本…"
  tolv_desktop_apt install -y --no-install-recommends "$app_package"
  desktop_app_take "$list"
  desktop_app_take "$keyring"
  if [ -e "$list" ] && sudo grep -rlsF -- "$app_repository" /etc/apt/sources.list.d 2>/dev/null |
    grep -vxF -- "$list" | grep -q .; then
    sudo rm -f -- "$list" "$keyring"
    if declare -F tolv_refresh_apt_sources >/dev/null; then tolv_refresh_apt_sources; fi
    tolv_desktop_apt update
  fi
  new_version=$(desktop_app_package_version "$app_package")
  record_package=$app_package
}

desktop_app_install_deb() {
  desktop_app_resolve "$desktop_app_arch"
  desktop_app_download
  local name
  name=$(dpkg-deb -f "$release_file" Package 2>/dev/null || true)
  desktop_app_valid_package "$name" || desktop_app_fail "下载的安装包无效。"
  desktop_app_say "正在安装 $release_version…"
  # The package tool takes a file only by a path ending in ".deb", and
  # reads it unprivileged from the temporary folder.
  local package_file="$desktop_app_tmp/$name.deb"
  mv -f -- "$release_file" "$package_file"
  chmod 0644 "$package_file"
  tolv_desktop_apt install -y --no-install-recommends "$package_file"
  new_version=$(desktop_app_package_version "$name")
  record_package=$name
}

desktop_app_install_archive() {
  desktop_app_resolve "$desktop_app_arch"
  local base="$desktop_apps_opt/$app_id" current_before="" release staging entries
  current_before=$(readlink -- "$base/current" 2>/dev/null || true)
  release="$base/releases/$release_version"
  new_version=$release_version
  if [ "$current_before" = "releases/$release_version" ] && [ -d "$release" ]; then
    return 0
  fi
  desktop_app_download
  desktop_app_say "正在解压 $release_version…"
  staging="$base/releases/.staging"
  sudo mkdir -p -- "$base/releases"
  sudo rm -rf -- "$staging"
  sudo mkdir -m 0755 -- "$staging"
  sudo tar -xf "$release_file" -C "$staging" --no-same-owner --no-same-permissions
  mapfile -t entries < <(sudo find "$staging" -mindepth 1 -maxdepth 1)
  local from=$staging
  if [ "${#entries[@]}" -eq 1 ] && sudo test -d "${entries[0]}" && ! sudo test -L "${entries[0]}"; then
    from=${entries[0]}
  fi
  sudo rm -rf -- "$release.new"
  sudo mv -T -- "$from" "$release.new"
  sudo rm -rf -- "$staging"
  sudo rm -rf -- "$release"
  sudo mv -T -- "$release.new" "$release"
  sudo chown -R root:root -- "$release"
  sudo chmod -R u+rwX,go+rX,go-w -- "$release"
  sudo find "$release" -maxdepth 3 -type f -name chrome-sandbox -exec chmod 4755 {} +
  local program
  program=$(python3 -I -c 'import json, sys; print(json.loads(sys.argv[1])[0])' "$app_command")
  if [[ $program == *..* ]] || ! sudo test -f "$release/$program" || ! sudo test -x "$release/$program"; then
    sudo rm -rf -- "$release"
    desktop_app_fail "新版本中没有插件声明的启动程序，已保留原版本。"
  fi
  sudo ln -sfn -- "releases/$release_version" "$base/current.new"
  sudo mv -T -- "$base/current.new" "$base/current"
  local old
  while IFS= read -r old; do
    case "releases/$(basename -- "$old")" in
      "releases/$release_version" | "$current_before") ;;
      *) sudo rm -rf -- "$old" ;;
    esac
  done < <(sudo find "$base/releases" -mindepth 1 -maxdepth 1)
}

# desktop_app_write_record: app.json from the run's results.
desktop_app_write_record() {
  local dir="$desktop_apps_lib/$app_id"
  python3 -I - "$app_source" "$new_version" "$app_command" "$app_schemes" "$record_package" \
    "$previous_version" "$desktop_apps_opt/$app_id/current/" "$desktop_app_tmp/vendor-files" \
    "$desktop_app_tmp/previous-vendor-files" >"$desktop_app_tmp/app.json" <<'TOLV_APP_RECORD'
import json, sys
source, version, command, schemes, package, previous, prefix, vendor, old_vendor = sys.argv[1:]
command = json.loads(command)
if source == "archive":
    command[0] = prefix + command[0]
files = set()
for path in (vendor, old_vendor):
    try:
        with open(path, encoding="utf-8") as f:
            files.update(line.strip() for line in f if line.strip())
    except FileNotFoundError:
        pass
record = {"source": source, "version": version, "command": command, "schemes": schemes.split(),
          "vendor_files": sorted(files)}
if package:
    record["package"] = package
if previous and previous != version:
    record["previous_version"] = previous
json.dump(record, sys.stdout, ensure_ascii=False)
sys.stdout.write("\n")
TOLV_APP_RECORD
  sudo mkdir -p -m 0755 -- "$dir"
  sudo install -m 0644 -o root -g root "$desktop_app_tmp/app.json" "$dir/app.json.new"
  sudo mv -f -- "$dir/app.json.new" "$dir/app.json"
}

# desktop_app_link_schemes: the hidden sign-in entry and the browser
# account's default handlers.
desktop_app_link_schemes() {
  [ -n "$app_schemes" ] || return 0
  local entry="desktop-app-$app_id.desktop" mime="" scheme
  for scheme in $app_schemes; do mime+="x-scheme-handler/$scheme;"; done
  printf '[Desktop Entry]\nType=Application\nName=Sign-in\nNoDisplay=true\nExec=/usr/local/bin/xdg-open %%u\nMimeType=%s\n' \
    "$mime" >"$desktop_app_tmp/$entry"
  sudo mkdir -p -m 0755 /usr/local/share/applications
  sudo install -m 0644 -o root -g root "$desktop_app_tmp/$entry" "/usr/local/share/applications/$entry"
  for scheme in $app_schemes; do
    sudo -u tolv-browser -H xdg-mime default "$entry" "x-scheme-handler/$scheme" 2>/dev/null || true
  done
}

desktop_app_main() {
  if ! [[ ${app_id:-} =~ ^[0-9a-f]{24}$ ]]; then
    desktop_app_fail "Invalid application id."
  fi
  desktop_app_arch=$(dpkg --print-architecture 2>/dev/null || true)
  case "$desktop_app_arch" in
    amd64 | arm64) ;;
    *) desktop_app_fail "此处理器暂不支持这个应用。" ;;
  esac
  local home_dir="$HOME/.local/share/desktop-apps/$app_id"
  mkdir -p -- "$home_dir"
  exec 9>"$home_dir/install.lock"
  flock -n 9 || desktop_app_fail "这个应用正在安装或更新，请稍候。"
  if systemctl is-active --quiet "desktop-$app_id.service"; then
    desktop_app_fail "请先保存工作并关闭应用，再更新或修复安装。"
  fi
  desktop_app_tmp=$(mktemp -d)
  chmod 0755 "$desktop_app_tmp"
  trap desktop_app_cleanup EXIT
  local record="$desktop_apps_lib/$app_id/app.json"
  previous_version=""
  if [ -f "$record" ]; then
    previous_version=$(python3 -I -c 'import json, sys
r = json.load(open(sys.argv[1], encoding="utf-8"))
print(r.get("version", "") if isinstance(r, dict) else "")
for f in (r.get("vendor_files") or []) if isinstance(r, dict) else []:
    print(f, file=sys.stderr)' "$record" 2>"$desktop_app_tmp/previous-vendor-files" || true)
  fi

  desktop_app_say "正在准备安装依赖…"
  tolv_desktop_apt update
  # shellcheck disable=SC2086 # the lists are words, checked by the plugin's manifest rules
  tolv_desktop_apt install -y --no-install-recommends $app_dependencies $app_packages

  desktop_app_list_sources >"$desktop_app_tmp/sources-before"
  new_version=""
  record_package=""
  case "$app_source" in
    apt)
      desktop_app_valid_package "$app_package" || desktop_app_fail "下载的安装包无效。"
      desktop_app_install_apt
      ;;
    deb) desktop_app_install_deb ;;
    archive) desktop_app_install_archive ;;
    *) exit 2 ;;
  esac
  desktop_app_list_sources >"$desktop_app_tmp/sources-after"
  LC_ALL=C comm -13 "$desktop_app_tmp/sources-before" "$desktop_app_tmp/sources-after" |
    grep -vxF -e "/etc/apt/sources.list.d/desktop-app-$app_id.list" \
      -e "/usr/share/keyrings/desktop-app-$app_id.gpg" >"$desktop_app_tmp/vendor-files" || true

  desktop_app_write_record
  desktop_app_rebuild_schemes
  desktop_app_link_schemes
  if [ "$new_version" = "$previous_version" ]; then
    desktop_app_say "已是最新版本 $new_version。"
  else
    desktop_app_say "已安装 $new_version。"
  fi
}

desktop_app_main
