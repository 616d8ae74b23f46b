# tolv_install_chromium: chromium and chromium-l10n without recommended
# packages, prefetched from a domestic security mirror when one serves the
# authenticated archive.
tolv_install_chromium() {
  local status=0
  if [ "${TOLV_SETUP_PROGRESS:-}" = 1 ]; then
    echo "Installing Chromium..."
  fi
  tolv_cache_chromium install -y --no-install-recommends chromium chromium-l10n || status=$?
  if [ "$status" -ge 128 ]; then
    return "$status"
  fi
  if [ "$status" -ne 0 ]; then
    echo "Chromium mirror prefetch unavailable; continuing with APT." >&2
  fi
  tolv_desktop_apt install -y --no-install-recommends chromium chromium-l10n
}
