sudo -n -u tolv -H env TOLV_WORKSPACE="$tolv_workspace" bash -se <<'TOLV_WORK_EDITOR'
set -euo pipefail
tolv_workspace="${TOLV_WORKSPACE:-/home/tolv}"
#@ start_editor.sh
TOLV_WORK_EDITOR
