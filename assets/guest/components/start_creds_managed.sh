sudo -n -u tolv -H bash -se <<'TOLV_WORK_CREDS'
set -euo pipefail
#@ start_creds.sh
TOLV_WORK_CREDS
