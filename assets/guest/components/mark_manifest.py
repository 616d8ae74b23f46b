# Records the installed components once the whole component script ran,
# then removes the update markers.
import os
import tempfile

manifest = @@MANIFEST@@
base = "/etc/workbench"


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


fd, tmp = tempfile.mkstemp(prefix=".components-", dir=base)
try:
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(manifest)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, 0o644)
    os.replace(tmp, os.path.join(base, "components.json"))
    fsync_dir(base)
    former = "/etc/tolv/components.updating"
    if os.path.lexists(former):
        os.unlink(former)
        fsync_dir(os.path.dirname(former))
    try:
        os.unlink(os.path.join(base, "components.updating"))
    except FileNotFoundError:
        pass
    fsync_dir(base)
except BaseException:
    try:
        os.unlink(tmp)
    except OSError:
        pass
    raise
