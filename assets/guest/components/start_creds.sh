tolv_config="$HOME/.config/workbench"
install -d -m 0700 "$tolv_config"
chmod 0700 "$tolv_config"
tolv_random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
if ! grep -Eq '^password:[[:space:]]*[^[:space:]]' "$tolv_config/code-server.yaml" 2>/dev/null; then
  tolv_tmp=$(mktemp "$tolv_config/.code-server.yaml.XXXXXX")
  printf 'auth: password\npassword: %s\ncert: false\n' "$(tolv_random_hex 24)" >"$tolv_tmp"
  chmod 0600 "$tolv_tmp"
  mv -f "$tolv_tmp" "$tolv_config/code-server.yaml"
fi
if [ ! -s "$tolv_config/browser-password" ]; then
  tolv_tmp=$(mktemp "$tolv_config/.browser-password.XXXXXX")
  tolv_random_hex 4 >"$tolv_tmp"
  chmod 0600 "$tolv_tmp"
  mv -f "$tolv_tmp" "$tolv_config/browser-password"
fi
