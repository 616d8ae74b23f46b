# Prints "changed" whenever a desktop session's runtime directory in /run
# appears or goes, or its account.json is written: once at start, once per
# counted change, and once more when the last one is gone, then exits. It
# sleeps in the kernel (inotify) between changes; nothing is polled.
import ctypes
import ctypes.util
import os
import re
import select
import struct
import sys
import time

IN_NONBLOCK = os.O_NONBLOCK
IN_CLOEXEC = os.O_CLOEXEC
IN_CREATE, IN_DELETE, IN_MOVED_TO = 0x100, 0x200, 0x80
IN_DELETE_SELF, IN_IGNORED = 0x400, 0x8000
RUNTIME = re.compile(r"desktop-session|desktop-[0-9a-f]{24}")
HEADER = struct.Struct("iIII")

libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
libc.inotify_init1.argtypes = [ctypes.c_int]
libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]


def add_watch(fd, path, mask):
    wd = libc.inotify_add_watch(fd, path.encode(), mask)
    return wd if wd >= 0 else None


def main():
    fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
    if fd < 0:
        sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
    run_wd = add_watch(fd, "/run", IN_CREATE | IN_DELETE | IN_MOVED_TO)
    if run_wd is None:
        sys.exit("inotify: /run: " + os.strerror(ctypes.get_errno()))
    watched = {}  # watch descriptor -> runtime directory name

    def refresh():
        try:
            names = [n for n in os.listdir("/run")
                     if RUNTIME.fullmatch(n) and os.path.isdir(os.path.join("/run", n))]
        except OSError:
            names = []
        have = set(watched.values())
        for name in names:
            if name in have:
                continue
            wd = add_watch(fd, os.path.join("/run", name), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF)
            if wd is not None:
                watched[wd] = name
        return bool(names)

    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while refresh():
        print("changed", flush=True)
        while True:
            poller.poll()
            time.sleep(0.15)
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                continue
            counted = False
            at = 0
            while at + HEADER.size <= len(data):
                wd, mask, _cookie, length = HEADER.unpack_from(data, at)
                raw = data[at + HEADER.size:at + HEADER.size + length]
                at += HEADER.size + length
                name = raw.split(b"\0", 1)[0].decode("utf-8", "replace")
                if mask & IN_IGNORED:
                    watched.pop(wd, None)
                if wd < 0:
                    counted = True
                elif wd == run_wd:
                    counted = counted or bool(RUNTIME.fullmatch(name))
                elif not name or name == "account.json":
                    counted = True
            if counted:
                break
    print("changed", flush=True)


main()
