@file /usr/local/libexec/shared-clipboard TOLV_SHARED_CLIPBOARD 0755
