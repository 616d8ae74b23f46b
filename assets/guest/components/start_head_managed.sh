set -euo pipefail
tolv_workspace="${TOLV_WORKSPACE:-/home/tolv}"
tolv_user_home=/home/tolv
tolv_work_cat() { sudo -n cat -- "$1"; }
tolv_as_work() { sudo -n -u tolv -H "$@"; }
