if ! systemctl is-active --quiet code-editor.socket && systemctl is-active --quiet code-editor.service; then
  sudo systemctl stop code-editor.service
fi
if ! systemctl is-active --quiet code-editor.service && [ -x /usr/local/libexec/editor-migrate ]; then
  sudo /usr/local/libexec/editor-migrate
fi
sudo systemctl reset-failed code-editor.service code-editor.socket browser-web-viewer.service \
  browser-web-viewer.socket 2>/dev/null || true
sudo systemctl start code-editor.socket browser-web-viewer.socket
sudo systemctl restart browser-display.service browser-window-manager.service browser-session.service
if [ "${GUEST_THEME:-}" = light ] || [ "${GUEST_THEME:-}" = dark ]; then
  tolv_as_work /usr/local/libexec/apply-theme "$GUEST_THEME" || echo "theme: some preferences not updated"
fi
sudo python3 /usr/local/lib/wait-services.py
printf 'Services ready. Timezone=%s Locale=%s Browser=%s\n' "$TOLV_TZ" "$TOLV_LOCALE" "$BROWSER_LANG"
