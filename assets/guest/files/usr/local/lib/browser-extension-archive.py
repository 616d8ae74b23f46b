#!/usr/bin/python3 -I
"""browser-extension-archive.py ZIP PARENT: extracts a user-selected
extension ZIP into a new staging folder under PARENT and prints
{"directory": <the folder that holds manifest.json>}; on a refusal prints
{"error": <text>} and exits 1, leaving nothing behind.

At most 3000 entries and 128 MiB uncompressed; names must be relative,
without "..", backslashes or control characters; only folders and regular
files are taken.
"""

import json
import os
import shutil
import stat
import sys
import tempfile
import zipfile

MAX_ENTRIES = 3000
MAX_BYTES = 128 * 1024 * 1024
INVALID = "扩展包读取失败，请选择有效的扩展 ZIP"
TOO_LARGE = "扩展文件超出导入限制"
SPECIAL = "扩展包含无法导入的特殊文件"
DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class Refused(Exception):
    pass


def parts_of(name):
    if not name or "\\" in name or name.startswith("/") or any(ord(c) < 32 or ord(c) == 127 for c in name):
        raise Refused(SPECIAL)
    parts = [p for p in name.split("/") if p]
    if not parts or any(p in (".", "..") for p in parts):
        raise Refused(SPECIAL)
    return parts


def kind_of(info):
    kind = stat.S_IFMT(info.external_attr >> 16)
    if info.is_dir():
        if kind and kind != stat.S_IFDIR:
            raise Refused(SPECIAL)
        return "dir"
    if kind and kind != stat.S_IFREG:
        raise Refused(SPECIAL)
    return "file"


def folder_fd(root_fd, parts):
    fd = os.dup(root_fd)
    for part in parts:
        try:
            os.mkdir(part, 0o755, dir_fd=fd)
        except FileExistsError:
            pass
        nxt = os.open(part, DIR_FLAGS, dir_fd=fd)
        os.close(fd)
        fd = nxt
    return fd


def extract(archive, staging):
    with zipfile.ZipFile(archive) as z:
        entries = z.infolist()
        if len(entries) > MAX_ENTRIES:
            raise Refused(TOO_LARGE)
        if sum(e.file_size for e in entries) > MAX_BYTES:
            raise Refused(TOO_LARGE)
        plan = [(e, parts_of(e.filename), kind_of(e)) for e in entries]
        root_fd = os.open(staging, DIR_FLAGS)
        written = 0
        try:
            for info, parts, kind in plan:
                if kind == "dir":
                    os.close(folder_fd(root_fd, parts))
                    continue
                parent = folder_fd(root_fd, parts[:-1])
                try:
                    out = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                  0o644, dir_fd=parent)
                except FileExistsError:
                    raise Refused(INVALID)
                finally:
                    os.close(parent)
                try:
                    with z.open(info) as src:
                        while True:
                            data = src.read(1 << 20)
                            if not data:
                                break
                            written += len(data)
                            if written > MAX_BYTES:
                                raise Refused(TOO_LARGE)
                            os.write(out, data)
                finally:
                    os.close(out)
        finally:
            os.close(root_fd)


def manifest_folder(staging):
    if os.path.isfile(os.path.join(staging, "manifest.json")):
        return staging
    names = os.listdir(staging)
    if len(names) == 1:
        inner = os.path.join(staging, names[0])
        if not os.path.islink(inner) and os.path.isdir(inner) and os.path.isfile(os.path.join(inner, "manifest.json")):
            return inner
    raise Refused(INVALID)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: browser-extension-archive.py ZIP PARENT\n")
        return 2
    archive, parent = argv
    staging = tempfile.mkdtemp(prefix="extension-", dir=parent)
    try:
        extract(archive, staging)
        folder = manifest_folder(staging)
    except (Refused, zipfile.BadZipFile, zipfile.LargeZipFile, OSError, EOFError, RuntimeError, ValueError) as err:
        shutil.rmtree(staging, ignore_errors=True)
        print(json.dumps({"error": str(err) if isinstance(err, Refused) else INVALID}, ensure_ascii=False))
        return 1
    print(json.dumps({"directory": folder}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
