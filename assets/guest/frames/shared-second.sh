@file /usr/local/lib/desktop-identity.py DESKTOP_IDENTITY
@file /usr/local/lib/desktop-finish.sh DESKTOP_FINISH
