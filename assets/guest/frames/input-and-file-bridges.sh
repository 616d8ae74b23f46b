@file /usr/local/libexec/native-input TOLV_NATIVE_INPUT 0755
@file /usr/local/libexec/input-session TOLV_INPUT_SESSION 0755
@file /usr/local/lib/native-input.mjs TOLV_INPUT_CLIENT
@lines /etc/sudoers.d/native-input 0440
@file /usr/local/libexec/desktop-files TOLV_DESKTOP_FILES 0755
@file /usr/local/lib/desktop-downloads.py TOLV_DESKTOP_DOWNLOADS
@file /usr/local/libexec/save-download TOLV_DESKTOP_DOWNLOAD_COPY 0755
