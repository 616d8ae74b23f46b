# The account desktop program: starts, stops and deletes one account
# desktop, switches it between the account browser and Claude Desktop, and
# deletes or archives the default session's profile. It runs as the guest's
# work user:
#   bash -c <program> -- ID CODE SCOPE PROFILE ACTION
# with the workbench key on standard input for "start" and "browser".
# Exit status: 0 done; 1 a failed check or command; 2 an unknown scope, or
# a unit that ended before it opened its unlock channel.
set -euo pipefail
umask 077

id=${1:-}
code=${2:-}
scope=${3:-}
profile=${4:-legacy}
action=${5:-start}

# The work user's data folder: .local/share/workbench, or .local/share/tolv
# when the former does not exist (not even as a link) and the latter is a
# folder.
data_folder() {
  local main="$HOME/.local/share/workbench" old="$HOME/.local/share/tolv"
  if [ ! -e "$main" ] && [ ! -L "$main" ] && [ -d "$old" ] && [ ! -L "$old" ]; then
    printf '%s\n' "$old"
  else
    printf '%s\n' "$main"
  fi
}

# Stops a unit that systemd reports as running; a failed stop counts only
# while the unit is still active afterwards.
stop_running_unit() {
  local unit=$1 state
  state=$(systemctl show -p ActiveState --value "$unit" 2>/dev/null || true)
  case $state in
    '' | inactive | failed) return 0 ;;
  esac
  if ! sudo systemctl stop "$unit"; then
    if systemctl is-active --quiet "$unit"; then
      echo "Could not stop the Desktop session." >&2
      exit 1
    fi
  fi
}

# Gives the owner every right on a tree (not through a link), then removes it.
remove_tree() {
  local path=$1
  if [ ! -L "$path" ]; then
    chmod -R u+rwX -- "$path" 2>/dev/null || true
  fi
  rm -rf -- "$path"
}

profile_folders=(.config/Claude .cache/Claude .local/share/Claude)

# Moves the default session's Claude Desktop profile into a fresh archive
# folder; a failed move puts back what was moved.
archive_default() {
  if systemctl cat desktop-session.service >/dev/null 2>&1; then
    sudo systemctl stop desktop-session.service
  fi
  local rel parent present=()
  for rel in "${profile_folders[@]}"; do
    if [ -e "$HOME/$rel" ] || [ -L "$HOME/$rel" ]; then
      present+=("$rel")
    fi
  done
  [ "${#present[@]}" -gt 0 ] || exit 0
  for rel in "${present[@]}"; do
    parent=$(dirname -- "$HOME/$rel")
    if [ "$(realpath -m -- "$parent")" != "$parent" ]; then
      echo "Refusing to archive through a linked profile parent" >&2
      exit 1
    fi
  done
  local archives
  archives="$(data_folder)/desktop-archives"
  if [ "$(realpath -m -- "$archives")" != "$archives" ]; then
    echo "Refusing to archive through a linked destination" >&2
    exit 1
  fi
  mkdir -p -- "$archives"
  chmod 0700 "$archives"
  local archive i moved=()
  archive=$(mktemp -d "$archives/default-XXXXXXXXXX")
  for rel in "${present[@]}"; do
    if mkdir -p -- "$(dirname -- "$archive/$rel")" && mv -- "$HOME/$rel" "$archive/$rel"; then
      moved+=("$rel")
      continue
    fi
    for ((i = ${#moved[@]} - 1; i >= 0; i--)); do
      mv -- "$archive/${moved[i]}" "$HOME/${moved[i]}" || true
    done
    echo "Could not archive the Desktop profile." >&2
    exit 1
  done
  exit 0
}

# Deletes the default session's data while its unit is stopped.
delete_default() {
  stop_running_unit desktop-session.service
  sudo systemctl reset-failed desktop-session.service >/dev/null 2>&1 || true
  local dropins=/run/systemd/system/desktop-session.service.d rel
  if [ -e "$dropins/40-account.conf" ] || [ -e "$dropins/account-scope" ]; then
    sudo rm -f -- "$dropins/40-account.conf" "$dropins/account-scope" 2>/dev/null || true
  fi
  for rel in "${profile_folders[@]}" .local/share/keyrings; do
    if [ -e "$HOME/$rel" ] || [ -L "$HOME/$rel" ]; then
      remove_tree "$HOME/$rel"
    fi
  done
  exit 0
}

if [ "$id" = default ] && [ "$action" = restore-default ]; then
  archive_default
fi
if [ "$id" = default ] && [ "$scope" = delete ]; then
  delete_default
fi

hex24='^[0-9a-f]{24}$'
if ! [[ $id =~ $hex24 ]]; then
  exit 1
fi
if [ "$code" != default ] && ! [[ $code =~ $hex24 ]]; then
  exit 1
fi
unit=desktop-$id
base="$HOME/.local/share/desktop-profiles/$id"
runtime=/run/desktop-$id

# Takes the instance's lock, waiting at most 55 seconds.
take_lock() {
  exec 8>"$base/launch.lock"
  flock -w 55 8 || exit 1
}

if [ "$scope" = delete ]; then
  locked=0
  if [ -d "$base" ]; then
    take_lock
    locked=1
  fi
  stop_running_unit "$unit.service"
  sudo systemctl reset-failed "$unit.service" >/dev/null 2>&1 || true
  if [ "$locked" = 1 ]; then
    exec 8>&-
    remove_tree "$base"
  fi
  exit 0
fi

mkdir -p -- "$base"
take_lock

if [ "$scope" = stop ]; then
  stop_running_unit "$unit.service"
  exit 0
fi

# ---- Start ("start" or "browser") ----
case $action in
  start) [ -x /usr/bin/claude-desktop ] || exit 1 ;;
  browser) [ "$profile" = persistent ] || exit 1 ;;
  *) exit 1 ;;
esac

if systemctl is-active --quiet "$unit.service"; then
  if [ "$action" = browser ] || [ ! -e "$runtime/browser-only" ]; then
    exit 0
  fi
  sudo systemctl stop "$unit.service"
fi
sudo systemctl reset-failed "$unit.service" >/dev/null 2>&1 || true

# No process of the session gains privileges: sudo is no way out of the
# account network the unit may run in.
properties=(--property=EnvironmentFile=-/etc/workbench/environment --property=NoNewPrivileges=yes)
namespace=
case $scope in
  shared) ;;
  dedicated) namespace=desktop-$id ;;
  node-*)
    route=${scope#node-}
    [[ $route =~ $hex24 ]] || exit 1
    namespace=net-$route
    ;;
  *) exit 2 ;;
esac
if [ -n "$namespace" ]; then
  netns=/etc/netns/$namespace
  if [ ! -e "/run/netns/$namespace" ] || [ ! -s "$netns/resolv.conf" ] ||
    { [ "$scope" != dedicated ] && [ ! -e "$netns/nsswitch.conf" ]; }; then
    echo "专属网络尚未就绪"
    exit 1
  fi
  binds="$netns/resolv.conf:/etc/resolv.conf"
  if [ "$scope" != dedicated ]; then
    binds="$binds $netns/nsswitch.conf:/etc/nsswitch.conf"
  fi
  properties+=(
    "--property=NetworkNamespacePath=/run/netns/$namespace"
    "--property=BindReadOnlyPaths=$binds"
    "--property=InaccessiblePaths=-/run/systemd/resolve/io.systemd.Resolve -/run/dbus/system_bus_socket -/run/nscd/socket"
  )
fi
language_pattern='^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$'
zone=${TOLV_ACCOUNT_TZ:-}
if [[ $zone =~ ^[A-Za-z0-9_/+.-]{1,64}$ ]] && [[ $zone != *..* ]]; then
  properties+=("--property=Environment=account_tz=$zone")
fi
language=${TOLV_ACCOUNT_LANGUAGE:-}
if [[ $language =~ $language_pattern ]]; then
  properties+=("--property=Environment=account_language=$language")
fi

# What the session finds ready in its profile folder, written before its
# unit starts (nothing of it depends on the unit's namespace, private
# folders or display): the unit's start, bounded by its readiness limit,
# does only what needs the unit.
prepare_profile() {
  local home="$base/home" config data
  # Claude Code's configuration of this profile; an account's profile gets
  # the shared skills, instructions and settings linked in.
  if [ "$code" = default ]; then
    config="$base/code"
  else
    data="$HOME/.local/share/workbench"
    if [ ! -e "$data" ] && [ ! -L "$data" ] && [ -d "$HOME/.local/share/tolv" ]; then
      data="$HOME/.local/share/tolv"
    fi
    config="$data/claude-accounts/$code/config"
  fi
  mkdir -p -- "$config"
  if [ "$code" != default ] && [ -x /usr/local/libexec/claude-account ]; then
    /usr/local/libexec/claude-account share "$code" >/dev/null 2>&1 || true
  fi
  mkdir -p -- "$home" "$base/data" "$home/.local/share/applications" "$home/.config"

  # Link handlers: claude:// returns to this instance's Claude Desktop, web
  # links open in this instance's display and network.
  local user_data=$base/data apps="$home/.local/share/applications"
  if ! [[ $user_data =~ ^[A-Za-z0-9_@+=:,./-]+$ ]]; then
    user_data=${user_data//\\/\\\\}
    user_data=${user_data//\"/\\\"}
    user_data=${user_data//\$/\\\$}
    user_data=${user_data//\`/\\\`}
    user_data=${user_data//%/%%}
    user_data="\"$user_data\""
  fi
  printf '[Desktop Entry]\nType=Application\nName=Claude\nExec=/usr/bin/claude-desktop --user-data-dir=%s %%u\nMimeType=x-scheme-handler/claude;\n' \
    "$user_data" >"$apps/com.anthropic.Claude.desktop"
  printf '[Desktop Entry]\nType=Application\nName=Web\nExec=/usr/bin/python3 -I /usr/local/lib/desktop-auth-browser.py %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
    >"$apps/web.desktop"
  /usr/bin/python3 -I - "$apps/mimeinfo.cache" "$home/.config/mimeapps.list" <<'TOLV_LINK_HANDLERS'
import configparser, os, sys

def update(path, section, entries):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    try:
        parser.read(path, encoding="utf-8")
    except (configparser.Error, UnicodeDecodeError):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
    if not parser.has_section(section):
        parser.add_section(section)
    for key, value in entries.items():
        parser.set(section, key, value)
    temp = path + ".new"
    with open(temp, "w", encoding="utf-8") as f:
        parser.write(f, space_around_delimiters=False)
    os.replace(temp, path)

handlers = {
    "x-scheme-handler/claude": "com.anthropic.Claude.desktop;",
    "x-scheme-handler/http": "web.desktop;",
    "x-scheme-handler/https": "web.desktop;",
}
update(sys.argv[1], "MIME Cache", handlers)
update(sys.argv[2], "Default Applications", handlers)
TOLV_LINK_HANDLERS

  # The link opener lives in the profile folder: /run is mounted noexec.
  mkdir -p -- "$base/bin"
  cat >"$base/bin/xdg-open" <<'TOLV_LINK_OPENER'
#!/bin/sh
case ${1:-} in
  http://* | https://* | claude://* | about:blank) exec /usr/bin/gio open "$@" ;;
  *) exec /usr/local/libexec/desktop-files --open "$@" ;;
esac
TOLV_LINK_OPENER
  chmod 0700 "$base/bin/xdg-open"
}

prepare_profile

@DESKTOP_LAUNCH_LIB@
launch_session_file "$base"

cat >"$session" <<'TOLV_ACCOUNT_SESSION'
# The session of one account desktop, inside its unit and session bus:
#   bash SESSION BASE CODE PROFILE ACTION
set -euo pipefail
umask 077
base=$1
code=$2
profile=$3
action=$4
runtime=${RUNTIME_DIRECTORY%%:*}
language_pattern='^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$'
@DESKTOP_SESSION_LIB@

# Claude Code's configuration of this profile (made, and shared for an
# account, before the unit started).
if [ "$code" = default ]; then
  config="$base/code"
else
  data="$HOME/.local/share/workbench"
  if [ ! -e "$data" ] && [ ! -L "$data" ] && [ -d "$HOME/.local/share/tolv" ]; then
    data="$HOME/.local/share/tolv"
  fi
  config="$data/claude-accounts/$code/config"
fi
CLAUDE_CONFIG_DIR=$config
if [ -r /usr/local/bin/client_runtime.py ]; then
  # shellcheck disable=SC2016 # the Python text is not for the shell
  CLAUDE_CONFIG_DIR=$(/usr/bin/python3 -I -c '
import importlib.util, sys
spec = importlib.util.spec_from_file_location("client_runtime_paths", "/usr/local/bin/client_runtime.py")
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
print(module.path(sys.argv[1]))
' "$config" 2>/dev/null) || CLAUDE_CONFIG_DIR=$config
fi
export CLAUDE_CONFIG_DIR

work_home=$HOME
export HOME="$base/home"
export XDG_RUNTIME_DIR="$runtime"
unset RUNTIME_DIRECTORY INVOCATION_ID JOURNAL_STREAM SYSTEMD_EXEC_PID
rm -f -- "$runtime/stopping"

app=""
trap session_on_term TERM

export PATH=/usr/bin:/bin
export XDG_CURRENT_DESKTOP=Openbox

# The link handlers and the link opener of this instance were written before
# the unit started.
export PATH="$base/bin:$PATH"
export BROWSER="$base/bin/xdg-open"

# X authority and the display password.
export XAUTHORITY="$runtime/Xauthority"
: >"$XAUTHORITY"
xauth -f "$XAUTHORITY" add :0 MIT-MAGIC-COOKIE-1 "$(mcookie)" >/dev/null
session_password
session_density
# The X server picks a free display number, so concurrent starts never
# collide.
session_display

# Region.
if [ -n "${account_tz:-}" ]; then
  export TZ="$account_tz"
fi
language=${account_language:-}
if [ -z "$language" ] && [ -r /etc/workbench/browser.env ]; then
  language=$(sed -n 's/^BROWSER_LANG=//p' /etc/workbench/browser.env | head -n 1)
fi
if [[ $language =~ $language_pattern ]]; then
  printf '%s\n' "$language" >"$runtime/browser-language"
else
  language=
fi
unset account_tz account_language

dbus-update-activation-environment DISPLAY XAUTHORITY HOME XDG_RUNTIME_DIR TZ LANG LC_ALL \
  >/dev/null 2>&1 || true
printf '%s' "${DBUS_SESSION_BUS_ADDRESS:-}" >"$runtime/bus-address"

session_window_manager

# Display settings.
session_fixed_settings
session_theme "$work_home"
session_settings "Desktop display settings unavailable"

# The keyring, unlocked with the key that desktop_start writes into the pipe.
session_keyring

# The file portal of this session.
session_file_broker

notify=${DESKTOP_NOTIFY_SOCKET:-}
unset DESKTOP_NOTIFY_SOCKET NOTIFY_SOCKET
cd "$HOME"

# The account browser.
browser=""
finish_browser() {
  if [ -n "$browser" ]; then
    kill -TERM "$browser" 2>/dev/null || true
    wait "$browser" 2>/dev/null || true
  fi
}
if [ "$profile" = persistent ]; then
  : >"$runtime/account-browser"
  if [ "$action" = browser ]; then
    : >"$runtime/browser-only"
  fi
  /usr/bin/python3 -I /usr/local/lib/desktop-auth-browser.py --serve "$action" &
  browser=$!
  if [ "$action" = start ]; then
    trap finish_browser EXIT
  fi
  printf '%s\n' "$browser" >"$runtime/account-browser-pid"
  session_wait_socket "$browser" "$runtime/account-browser.sock" 100 0.05
fi

# The application.
if [ "$action" = browser ]; then
  app=$browser
else
  launch=()
  if [ -x /usr/local/libexec/input-session ]; then
    launch+=(/usr/local/libexec/input-session)
  fi
  if [ -r /usr/local/bin/client_runtime.py ]; then
    launch+=(/usr/bin/python3 -I /usr/local/bin/client_runtime.py)
  fi
  # A profile lock left under the guest's earlier host name would keep
  # Claude Desktop from starting.
  if [ -x /usr/local/libexec/profile-unlock ]; then
    /usr/local/libexec/profile-unlock "$base/data" >/dev/null
  fi
  launch+=(claude-desktop "--user-data-dir=$base/data")
  if [ -n "$language" ]; then
    launch+=("--lang=$language")
  fi
  launch+=(--password-store=gnome-libsecret --xdg-portal-required-version=3)
  DESKTOP_LOG_LEVEL=debug CLAUDE_ENABLE_LOGGING=1 DEBUG='*current-account*' "${launch[@]}" \
    > >(/usr/bin/python3 -I /usr/local/lib/desktop-identity.py "$runtime/account.json") &
  app=$!
fi
printf '%s\n' "$app" >"$runtime/app-pid"
# shellcheck source=/dev/null
. /usr/local/lib/desktop-start.sh
desktop_follow "$app" "$notify"
TOLV_ACCOUNT_SESSION

launch_unit 45 --property=PrivateTmp=yes "${properties[@]}" -- \
  /bin/bash "$session" "$base" "$code" "$profile" "$action"
