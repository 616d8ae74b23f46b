sudo install -d -m 0755 /usr/local/libexec/claude-wrapper
sudo tee /usr/local/libexec/claude-wrapper/claude >/dev/null <<'TOLV_CLAUDE_SHIM'
#@ claude_shim
TOLV_CLAUDE_SHIM
sudo chmod 0755 /usr/local/libexec/claude-wrapper/claude
