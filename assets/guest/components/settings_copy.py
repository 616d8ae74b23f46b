# Copies the settings files of a former directory into the current one,
# once: only regular files the target lacks, never the components manifest
# or its update marker. Each copy is checked byte for byte before it is
# published under its name with a hard link; the marker .settings-copied in
# the target records that the copy was made.
import os
import sys
import tempfile

source, target, mode = sys.argv[1], sys.argv[2], int(sys.argv[3], 8)
skipped = {"components.json", "components.updating", ".settings-copied"}


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def read(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    with os.fdopen(fd, "rb") as f:
        return f.read()


def copy(name):
    src = os.path.join(source, name)
    dst = os.path.join(target, name)
    data = read(src)
    fd, tmp = tempfile.mkstemp(prefix=".copy-", dir=target)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, os.stat(src).st_mode & 0o777)
        if read(tmp) != data:
            raise OSError("copy of %s does not match" % src)
        try:
            os.link(tmp, dst)
        except FileExistsError:
            pass
    finally:
        os.unlink(tmp)


def main():
    if not os.path.isdir(source) or os.path.islink(source):
        return
    os.makedirs(target, mode=mode, exist_ok=True)
    os.chmod(target, mode)
    done = os.path.join(target, ".settings-copied")
    if os.path.exists(done):
        return
    for name in sorted(os.listdir(source)):
        if name in skipped:
            continue
        src = os.path.join(source, name)
        if os.path.islink(src) or not os.path.isfile(src):
            continue
        if os.path.lexists(os.path.join(target, name)):
            continue
        copy(name)
    with open(done, "w", encoding="utf-8"):
        pass
    fsync_dir(target)


try:
    main()
except OSError as error:
    sys.exit("Settings copy from %s: %s" % (source, error))
