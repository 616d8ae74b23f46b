# Chooses the Debian sources of the managed mirror lists. Runs as root; the
# host's choice arrives as debian_mirror_choice and the three source
# addresses as debian_official, debian_nju and debian_ustc (set above, not
# exported).
set -eu
choices="auto, official, nju or ustc"
valid_choice() {
  case "$1" in auto | official | nju | ustc) return 0 ;; *) return 1 ;; esac
}

preference=
if [ -n "${debian_mirror_choice:-}" ]; then
  if ! valid_choice "$debian_mirror_choice"; then
    echo "Invalid Debian mirror choice: use $choices." >&2
    exit 1
  fi
  preference=$debian_mirror_choice
  mkdir -p /etc/workbench
  tmp=$(mktemp /etc/workbench/.debian-mirror.XXXXXX)
  printf '%s\n' "$preference" >"$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" /etc/workbench/debian-mirror
else
  for saved in /etc/workbench/debian-mirror /etc/tolv/debian-mirror; do
    [ -f "$saved" ] || continue
    preference=$(tr -d ' \t\r\n' <"$saved")
    if ! valid_choice "$preference"; then
      echo "Invalid $saved: use $choices." >&2
      exit 1
    fi
    break
  done
fi
[ -n "$preference" ] || preference=auto

codename=
if [ -r /etc/os-release ]; then
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
fi
[ -n "$codename" ] || exit 0

header="# Managed Debian mirrors"

# Whether the suite's InRelease file can be fetched from a source within 8 s.
reachable() {
  python3 - "$1/dists/$2/InRelease" <<'TOLV_MIRROR_PROBE' >/dev/null 2>&1
import sys
import urllib.request

request = urllib.request.Request(sys.argv[1], headers={"User-Agent": "Debian APT-HTTP/1.3"})
with urllib.request.urlopen(request, timeout=8) as reply:
    reply.read(1)
TOLV_MIRROR_PROBE
}

for repository in debian debian-security; do
  list="/etc/apt/mirrors/$repository.list"
  [ -f "$list" ] && [ ! -L "$list" ] || continue
  official="$debian_official/$repository"
  content=$(grep -v '^[[:space:]]*$' "$list" || true)
  first=$(printf '%s\n' "$content" | head -n 1)
  if [ "$content" != "$official" ] && [ "$first" != "$header" ]; then
    continue
  fi
  suite=$codename
  [ "$repository" = debian ] || suite="$codename-security"
  mirrors=
  case "$preference" in
    nju) mirrors="$debian_nju $debian_ustc" ;;
    ustc) mirrors="$debian_ustc $debian_nju" ;;
    auto) reachable "$official" "$suite" || mirrors="$debian_nju $debian_ustc" ;;
  esac
  tmp=$(mktemp "/etc/apt/mirrors/.$repository.list.XXXXXX")
  trap 'rm -f "$tmp"' EXIT
  printf '%s\n' "$header" >"$tmp"
  priority=1
  for mirror in $mirrors; do
    if reachable "$mirror/$repository" "$suite"; then
      printf '%s\tpriority:%d\n' "$mirror/$repository" "$priority" >>"$tmp"
      priority=$((priority + 1))
    else
      echo "Debian mirror unavailable; using the next source: $mirror/$repository"
    fi
  done
  printf '%s\tpriority:%d\n' "$official" "$priority" >>"$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$list"
  trap - EXIT
done
