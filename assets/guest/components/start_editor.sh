python3 - <<'PYEDITOR'
#@ editor_seed.py
PYEDITOR
tolv_tmp=$(mktemp "$HOME/.config/workbench/.editor-workspace.XXXXXX")
printf '%s\n' "$tolv_workspace" >"$tolv_tmp"
chmod 0600 "$tolv_tmp"
mv -f "$tolv_tmp" "$HOME/.config/workbench/editor-workspace"
