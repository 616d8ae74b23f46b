sudo env APT_CONFIG="${TOLV_APT_CONFIG:-/dev/null}" sh -se <<'TOLV_DEBIAN_MIRRORS'
debian_mirror_choice=@@DEBIAN_MIRROR_CHOICE@@
debian_official=@@DEBIAN_OFFICIAL@@
debian_nju=@@DEBIAN_NJU@@
debian_ustc=@@DEBIAN_USTC@@
#@ debian_mirrors_body.sh
TOLV_DEBIAN_MIRRORS
