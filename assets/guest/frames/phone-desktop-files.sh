# The phone desktop view's programs and the browser account's sudo rule.
@dir /usr/local/lib/phone-desktop
@file /usr/local/lib/phone-desktop/control.py PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/session.sh PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/xdg-open PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/handler.desktop PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/openbox.xml PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/view.py PHONE_DESKTOP_FILE
@file /usr/local/lib/phone-desktop/network.mjs PHONE_DESKTOP_FILE
@file /usr/local/lib/browser-phone-desktop.mjs PHONE_DESKTOP_FILE
sudo chmod 0755 /usr/local/lib/phone-desktop/control.py /usr/local/lib/phone-desktop/session.sh /usr/local/lib/phone-desktop/xdg-open
@lines /etc/sudoers.d/phone-desktop 0440
