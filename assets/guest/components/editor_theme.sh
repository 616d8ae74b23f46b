sudo install -d -m 0755 /etc/workbench
sudo tee /etc/workbench/editor-theme.json >/dev/null <<'TOLV_EDITOR_THEME'
#@ editor_theme.json
TOLV_EDITOR_THEME
sudo chmod 0644 /etc/workbench/editor-theme.json
if systemctl is-active --quiet code-editor.service; then
  sudo systemctl stop code-editor.service
fi
