# The editor's first settings, from the appearance seed, when it has none.
import os
import shutil
import tempfile

seed = "/etc/workbench/editor-theme.json"
directory = os.path.join(os.path.expanduser("~"), ".local", "share", "code-server", "User")
target = os.path.join(directory, "settings.json")
if os.path.exists(seed) and not os.path.lexists(target):
    os.makedirs(directory, mode=0o700, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".settings-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as out, open(seed, "rb") as source:
            shutil.copyfileobj(source, out)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(tmp, 0o600)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
