@file /usr/local/lib/desktop-finish.sh DESKTOP_FINISH
