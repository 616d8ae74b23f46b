# Keeps the package tools of a Debian 13 guest usable: finishes an
# interrupted dpkg run and brings APT up to a release with the delayed-item
# memory fix. Runs as root; anything but Debian 13 is left alone.
[ -r /etc/os-release ] || exit 0
. /etc/os-release
[ "${ID:-}" = debian ] && [ "${VERSION_ID:-}" = 13 ] || exit 0
export DEBIAN_FRONTEND=noninteractive

if [ -d /var/lib/dpkg/updates ] && [ -n "$(ls -A /var/lib/dpkg/updates 2>/dev/null)" ]; then
  echo "Finishing an interrupted package installation..."
  dpkg --configure -a
fi

apt_version() { dpkg-query -W -f='${Version}' apt 2>/dev/null || true; }
apt_is_old() { dpkg --compare-versions "$1" lt 3.0.4; }

current=$(apt_version)
apt_is_old "$current" || exit 0
printf 'Updating Debian APT %s to a version with the delayed-item memory fix...\n' "$current"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial"
suite="${VERSION_CODENAME:-trixie}-security"
apt_options="-o Acquire::Retries=0 -o Acquire::http::Timeout=15 -o Acquire::https::Timeout=15 -o DPkg::Lock::Timeout=60 -o APT::Update::Error-Mode=any -o Dir::Etc::sourcelist=$work/sources.list -o Dir::Etc::sourceparts=- -o Dir::State::lists=$work/lists"

apt_failed() {
  echo "APT_FAILED exit=$1 command=apt-get $2" >&2
  exit "$1"
}

schemes=http
if [ -s /etc/ssl/certs/ca-certificates.crt ]; then schemes="https http"; fi
status=0
for scheme in $schemes; do
  printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s://%s %s main\n' "$scheme" "$security_archive" "$suite" >"$work/sources.list"
  status=0
  # shellcheck disable=SC2086
  apt-get $apt_options update || status=$?
  [ "$status" -ne 0 ] || break
done
[ "$status" -eq 0 ] || apt_failed "$status" "$apt_options update"

packages="apt libapt-pkg7.0"
if dpkg-query -W -f='${Status}' apt-utils 2>/dev/null | grep -q 'install ok installed'; then
  packages="$packages apt-utils"
fi
status=0
# shellcheck disable=SC2086
apt-get $apt_options install -y --only-upgrade --no-install-recommends $packages || status=$?
[ "$status" -eq 0 ] || apt_failed "$status" "$apt_options install -y --only-upgrade --no-install-recommends $packages"

current=$(apt_version)
if apt_is_old "$current"; then
  printf 'APT is still %s; dependency installation stopped. Check the Debian security source and retry.\n' "$current" >&2
  exit 1
fi
printf 'Debian APT %s is ready.\n' "$current"
