sudo env TOLV_DISPLAY_SCALE="${TOLV_DISPLAY_SCALE:-2}" TOLV_WORKSPACE="$tolv_workspace" \
  TOLV_USER_HOME="$tolv_user_home" python3 - <<'PYCONTROL'
#@ browser_control.py
PYCONTROL
