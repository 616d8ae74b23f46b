set -euo pipefail
tolv_workspace="$PWD"
tolv_user_home="$HOME"
tolv_work_cat() { cat -- "$1"; }
tolv_as_work() { "$@"; }
