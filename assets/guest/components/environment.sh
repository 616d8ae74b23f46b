set -euo pipefail
# Time zone, locale and the browser's language from the host's settings.
sudo ln -sfn "/usr/share/zoneinfo/$TOLV_TZ" /etc/localtime
printf '%s\n' "$TOLV_TZ" | sudo tee /etc/timezone >/dev/null

tolv_locale_name="${TOLV_LOCALE%%.*}.utf8"
tolv_locale_present() {
  locale -a 2>/dev/null | grep -Fx -- "$tolv_locale_name" >/dev/null
}
if ! tolv_locale_present; then
  if ! grep -Fx -- "$TOLV_LOCALE UTF-8" /etc/locale.gen >/dev/null 2>&1; then
    printf '%s UTF-8\n' "$TOLV_LOCALE" | sudo tee -a /etc/locale.gen >/dev/null
  fi
  sudo locale-gen >/dev/null
  if ! tolv_locale_present; then
    printf 'Error: the configured locale %s was not generated in the guest (locale -a lacks %s). Check that it is a locale glibc supports.\n' "$TOLV_LOCALE" "$tolv_locale_name" >&2
    exit 1
  fi
fi

sudo install -d -m 0755 /etc/workbench
printf 'TZ=%s\nLANG=%s\nLC_ALL=%s\nBROWSER=/usr/local/bin/xdg-open\n' "$TOLV_TZ" "$TOLV_LOCALE" "$TOLV_LOCALE" |
  sudo tee /etc/workbench/environment >/dev/null
printf 'BROWSER_LANG=%s\n' "$BROWSER_LANG" | sudo tee /etc/workbench/browser.env >/dev/null
sudo update-locale LANG="$TOLV_LOCALE" LC_ALL="$TOLV_LOCALE"
# The same values as /etc/workbench/environment, taken from the variables
# themselves so that no value is ever run as shell text.
export TZ="$TOLV_TZ" LANG="$TOLV_LOCALE" LC_ALL="$TOLV_LOCALE" BROWSER=/usr/local/bin/xdg-open
unset HTTP_PROXY HTTPS_PROXY ALL_PROXY FTP_PROXY NO_PROXY
unset http_proxy https_proxy all_proxy ftp_proxy no_proxy

# Only the scoped install proxy of a maintenance run sets this.
if [ -n "${TOLV_INSTALL_PROXY:-}" ]; then
  export http_proxy="$TOLV_INSTALL_PROXY" https_proxy="$TOLV_INSTALL_PROXY"
  export HTTP_PROXY="$TOLV_INSTALL_PROXY" HTTPS_PROXY="$TOLV_INSTALL_PROXY"
fi

if command -v git >/dev/null 2>&1; then
  for tolv_git_option in core.checkStat=minimal core.trustctime=false core.preloadIndex=true; do
    tolv_git_key="${tolv_git_option%%=*}"
    if ! git config --system --get "$tolv_git_key" >/dev/null 2>&1; then
      sudo git config --system "$tolv_git_key" "${tolv_git_option#*=}"
    fi
  done
fi
