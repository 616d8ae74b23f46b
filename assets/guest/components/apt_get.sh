tolv_apt_get() {
  local status=0
  sudo env DEBIAN_FRONTEND=noninteractive APT_CONFIG="${TOLV_APT_CONFIG:-/dev/null}" apt-get "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "APT_FAILED exit=$status command=apt-get $*" >&2
    return "$status"
  fi
}
