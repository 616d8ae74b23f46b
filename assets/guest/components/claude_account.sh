sudo install -d -m 0755 /usr/local/libexec
sudo tee /usr/local/libexec/claude-account >/dev/null <<'TOLV_CLAUDE_ACCOUNT'
#@ claude_account.py
TOLV_CLAUDE_ACCOUNT
sudo chmod 0755 /usr/local/libexec/claude-account
