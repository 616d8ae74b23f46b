#@ apt_get.sh
for tolv_tool in /usr/bin/chromium Xtigervnc openbox; do
  if ! command -v "$tolv_tool" >/dev/null 2>&1 && [ ! -x "/usr/bin/$tolv_tool" ]; then
    echo "Missing $tolv_tool; this environment may have been created from an older base." >&2
    if [ "$tolv_tool" = /usr/bin/chromium ]; then
      echo "Update the environment tools from Tolv settings or run tolv update-tools, then tolv start." >&2
    fi
    echo "To rebuild from the base, run tolv setup --preinstall=default, then tolv start --reset (files and logins on its disk are lost)." >&2
    exit 1
  fi
done
# Project folders are mounted by the work account with allow_other, so
# that the browser and account users of the guest reach them too; FUSE
# takes that option from a user only when the system allows it.
if ! grep -qxE '[[:space:]]*user_allow_other[[:space:]]*' /etc/fuse.conf 2>/dev/null; then
  printf 'user_allow_other\n' | sudo tee -a /etc/fuse.conf >/dev/null
fi
sudo install -d -m 0755 /etc/fonts/conf.d
sudo tee /etc/fonts/conf.d/71-english-cjk-fallback.conf >/dev/null <<'FONTCONFIG'
#@ english_cjk_fallback.conf
FONTCONFIG
