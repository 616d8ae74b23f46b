# Checks the installed Desktop Code connector against the digest the
# service computed before running it, and installs only bytes that match:
#   python3 -I -c <this> COMMAND DIGEST
import hashlib
import os
import sys
import tempfile

command, digest = sys.argv[1], sys.argv[2]
folder = os.path.join(os.path.expanduser("~"), ".local", "share", "project-collaboration")
path = os.path.join(folder, "connector.py")
if command == "install":
    data = sys.stdin.buffer.read(65537)
    if hashlib.sha256(data).hexdigest() != digest:
        sys.exit(1)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".connector.")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(temp, path)
    sys.exit(0)
try:
    info = os.lstat(path)
    with open(path, "rb") as f:
        installed = f.read(65537)
except OSError:
    sys.exit(1)
if not (info.st_mode & 0o170000 == 0o100000) or hashlib.sha256(installed).hexdigest() != digest:
    sys.exit(1)
os.execv(sys.executable, [sys.executable, "-I", path, command])
