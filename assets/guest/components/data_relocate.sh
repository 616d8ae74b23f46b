@@AS_WORK@@python3 - @@WORK_HOME@@ "$(date -u +%Y%m%dT%H%M%SZ)" <<'DATA_RELOCATE'
#@ data_relocate.py
DATA_RELOCATE
