# Removes one plugin desktop application: its package or release, the
# system's package source, its sign-in entry and its record. The user's
# sign-in, settings and projects in the home folder stay. Runs after the
# line app_id=<id>, through the desktop operation unit.
# shellcheck disable=SC2154 # app_id is the line before this program
desktop_apps_lib=/usr/local/lib/desktop-apps
desktop_app_source_dirs=(/etc/apt/sources.list.d /usr/share/keyrings /etc/apt/keyrings /etc/apt/trusted.gpg.d)

if ! [[ ${app_id:-} =~ ^[0-9a-f]{24}$ ]]; then
  echo "Invalid application id." >&2
  exit 1
fi
unit="desktop-$app_id.service"
if systemctl is-active --quiet "$unit"; then
  echo "请先保存工作并关闭应用，再卸载。" >&2
  exit 1
fi
if systemctl is-failed --quiet "$unit"; then
  sudo systemctl reset-failed "$unit" >/dev/null 2>&1 || true
fi

record="$desktop_apps_lib/$app_id/app.json"
entry="desktop-app-$app_id.desktop"
if [ -f "$record" ]; then
  mapfile -t record_fields < <(python3 -I - "$record" <<'TOLV_APP_RECORD_READ'
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as f:
        record = json.load(f)
except (OSError, ValueError):
    record = {}
if not isinstance(record, dict):
    record = {}
def line(value):
    return value.replace("\n", " ") if isinstance(value, str) else ""
print(line(record.get("source")))
print(line(record.get("package")))
for path in record.get("vendor_files") or []:
    print(line(path))
TOLV_APP_RECORD_READ
  )
  record_source=${record_fields[0]:-}
  package=${record_fields[1]:-}
  case "$record_source" in
    apt | deb)
      if [[ $package =~ ^[a-z0-9][a-z0-9+.-]{1,62}$ ]] &&
        dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qE '^(installed|config-files|half-configured|unpacked|half-installed)$'; then
        echo "正在卸载应用文件…"
        sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60 purge -y "$package"
      fi
      ;;
  esac
  for vendor in "${record_fields[@]:2}"; do
    case "$vendor" in *..*) continue ;; esac
    folder=$(dirname -- "$vendor")
    for allowed in "${desktop_app_source_dirs[@]}"; do
      if [ "$folder" = "$allowed" ] && ! sudo test -d "$vendor"; then
        sudo rm -f -- "$vendor" || true
      fi
    done
  done
fi

sudo rm -f -- "/etc/apt/sources.list.d/desktop-app-$app_id.list" "/usr/share/keyrings/desktop-app-$app_id.gpg" \
  "/usr/local/share/applications/$entry"
# The browser account's handlers of this application's sign-in links.
desktop_app_unlink_handlers() {
  sudo -u tolv-browser -H python3 -I - "$entry" <<'TOLV_APP_MIME'
import os, sys
entry = sys.argv[1]
path = os.path.join(os.path.expanduser("~"), ".config", "mimeapps.list")
try:
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
except OSError:
    sys.exit(0)
kept = [l for l in lines if not ("=" in l and l.split("=", 1)[1].strip().rstrip(";") == entry)]
if kept != lines:
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.writelines(kept)
    os.replace(path + ".new", path)
TOLV_APP_MIME
}
desktop_app_unlink_handlers || true
sudo rm -rf -- "/opt/desktop-apps/$app_id" "${desktop_apps_lib:?}/$app_id"
desktop_app_rebuild_schemes
echo "应用已卸载，登录与设置保留在环境中。"
