set -e
sudo env APT_CONFIG="${TOLV_APT_CONFIG:-/dev/null}" sh -se <<'TOLV_APT_BOOTSTRAP'
security_archive=@@DEBIAN_SECURITY_ARCHIVE@@
#@ apt_bootstrap_body.sh
TOLV_APT_BOOTSTRAP
