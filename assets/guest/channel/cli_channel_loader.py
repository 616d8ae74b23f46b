# The guest channel loader: python3 -I -c <this> ACTION - (request on
# standard input). The service puts the digest of its channel programs on
# the DIGEST line. Exit 75: the programs of this digest are not installed;
# exit 76: Claude Code is being installed or updated. Otherwise the core
# program runs the action.
import fcntl
import os
import sys

DIGEST = "{{DIGEST}}"
HOME = os.path.expanduser("~")
BASE = os.path.join(HOME, ".local", "share", "workbench", "cli-channel")


def installing():
    try:
        fd = os.open(os.path.join(HOME, ".cache", "workbench", "claude-install"),
                     os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


if installing():
    sys.exit(76)
core = os.path.join(BASE, DIGEST + ".py")
for suffix in (".py", ".terminal.py", ".runtime.py"):
    if not os.path.isfile(os.path.join(BASE, DIGEST + suffix)):
        sys.exit(75)
with open(core, encoding="utf-8") as f:
    code = compile(f.read(), core, "exec")
sys.argv = [core] + sys.argv[1:]
exec(code, {"__name__": "__main__", "__file__": core})
