@file /usr/local/lib/desktop-identity.py DESKTOP_IDENTITY
@file /usr/local/lib/desktop-finish.sh DESKTOP_FINISH
@file /usr/local/lib/desktop-auth-browser.py DESKTOP_AUTH_BROWSER 0755
@file /usr/local/lib/browser-login.mjs TOLV_BROWSER_LOGIN
@file /usr/local/lib/browser-open-relay.mjs BROWSER_OPEN_RELAY 0644
@via /usr/local/bin/xdg-open /usr/local/bin/.xdg-open.new OPEN_URL 0755
@file /etc/systemd/system/browser-open-relay.socket BROWSER_OPEN_SOCKET 0644
@file /etc/systemd/system/browser-open-relay@.service BROWSER_OPEN_SERVICE 0644
@file /usr/local/libexec/account-open ACCOUNT_OPEN 0755
@file /usr/local/libexec/profile-unlock PROFILE_UNLOCK 0755
@file /etc/systemd/system/account-open.socket ACCOUNT_OPEN_SOCKET 0644
@file /etc/systemd/system/account-open@.service ACCOUNT_OPEN_SERVICE 0644
# The relay only serves desktop users; a guest without it still opens
# links as the browser account. The account opener serves the programs of
# account networks, which have no privileges of their own.
sudo systemctl daemon-reload || true
sudo systemctl enable --now browser-open-relay.socket || true
sudo systemctl enable --now account-open.socket || true
@dir /usr/local/share/applications
@lines /usr/local/share/applications/workbench-web.desktop
sudo -H -u tolv xdg-mime default workbench-web.desktop x-scheme-handler/http x-scheme-handler/https
