# Settings of earlier versions: copied once, never moved or overwritten.
sudo python3 - /etc/tolv /etc/workbench 0755 <<'TOLV_SETTINGS_COPY'
#@ settings_copy.py
TOLV_SETTINGS_COPY
@@AS_WORK@@python3 - @@WORK_HOME@@/.config/tolv @@WORK_HOME@@/.config/workbench 0700 <<'TOLV_SETTINGS_COPY'
#@ settings_copy.py
TOLV_SETTINGS_COPY
#@ cache_migrate@@MANAGED@@.sh
