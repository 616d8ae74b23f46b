# The colour variant the browser's theme helper reads.
import json
import os
import tempfile

home = os.path.expanduser("~")
fd, tmp = tempfile.mkstemp(prefix=".theme-", dir=home)
try:
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump({"variant": os.environ["GUEST_THEME"]}, f)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, 0o600)
    os.replace(tmp, os.path.join(home, "theme.json"))
except BaseException:
    try:
        os.unlink(tmp)
    except OSError:
        pass
    raise
