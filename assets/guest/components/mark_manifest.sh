sudo python3 - <<'TOLV_COMPONENT_MANIFEST'
#@ mark_manifest.py
TOLV_COMPONENT_MANIFEST
