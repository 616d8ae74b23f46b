# The guest channel installer: python3 -I -c <this> DIGEST SHA256 with the
# channel program payload on standard input (gzip of a JSON array of the
# core, terminal job and runtime program texts). It checks the payload's
# SHA-256, unpacks it and writes <DIGEST>.py, <DIGEST>.terminal.py and
# <DIGEST>.runtime.py, keeping files that already exist.
import gzip
import hashlib
import json
import os
import re
import sys
import tempfile

MAX_PAYLOAD = 4 << 20


def fail(text):
    sys.stderr.write("cli channel install: %s\n" % text)
    sys.exit(1)


def main(argv):
    if len(argv) != 2 or not re.match(r"^[0-9a-f]{64}$", argv[0]) or \
            not re.match(r"^[0-9a-f]{64}$", argv[1]):
        fail("usage: DIGEST SHA256")
    digest, expected = argv
    payload = sys.stdin.buffer.read(MAX_PAYLOAD + 1)
    if len(payload) > MAX_PAYLOAD:
        fail("payload too large")
    if hashlib.sha256(payload).hexdigest() != expected:
        fail("payload checksum mismatch")
    try:
        programs = json.loads(gzip.decompress(payload).decode("utf-8"))
    except (OSError, EOFError, ValueError, UnicodeDecodeError):
        fail("payload is not readable")
    if not isinstance(programs, list) or len(programs) != 3 or \
            not all(isinstance(p, str) and p for p in programs):
        fail("payload does not hold three programs")
    base = os.path.join(os.path.expanduser("~"), ".local", "share", "workbench", "cli-channel")
    os.makedirs(base, mode=0o700, exist_ok=True)
    if os.path.islink(base) or not os.path.isdir(base):
        fail("program folder is not a folder")
    for suffix, text in zip((".py", ".terminal.py", ".runtime.py"), programs):
        path = os.path.join(base, digest + suffix)
        if os.path.exists(path):
            continue
        fd, tmp = tempfile.mkstemp(prefix=".install-", dir=base)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.chmod(tmp, 0o600)
            os.link(tmp, path)
        except FileExistsError:
            pass
        finally:
            os.unlink(tmp)
    sys.stdout.write("installed\n")
    return 0


sys.exit(main(sys.argv[1:]))
