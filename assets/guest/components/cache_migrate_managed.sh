sudo -n -u tolv -H bash -se <<'WORK_CACHE_MIGRATE'
#@ cache_migrate.sh
WORK_CACHE_MIGRATE
