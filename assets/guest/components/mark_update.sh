sudo python3 - <<'TOLV_COMPONENT_UPDATE'
#@ mark_update.py
TOLV_COMPONENT_UPDATE
