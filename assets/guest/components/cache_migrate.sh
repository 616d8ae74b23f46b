if [ -d "$HOME/.cache/tolv/downloads" ] && [ ! -L "$HOME/.cache/tolv/downloads" ] &&
  [ ! -e "$HOME/.cache/tool-downloads" ]; then
  mv "$HOME/.cache/tolv/downloads" "$HOME/.cache/tool-downloads"
fi
if [ -d "$HOME/.cache/tolv" ] && [ ! -L "$HOME/.cache/tolv" ]; then
  rmdir "$HOME/.cache/tolv" 2>/dev/null || true
fi
