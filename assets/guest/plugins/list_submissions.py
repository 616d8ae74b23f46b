# Lists the plugin drafts submitted in the guest: run as the work user with
# `python3 -I -c` and one argument, the submissions folder relative to the
# home folder. Writes one JSON array to standard output: the value of each
# readable submission.json, in folder-name order. Entries whose names begin
# with ".", symbolic links and anything but folders are left out, and so is
# a submission.json that is not a regular file or cannot be read or parsed.
# A missing submissions folder gives [].
import json
import os
import stat
import sys


def main():
    root = os.path.join(os.path.expanduser("~"), sys.argv[1])
    out = []
    try:
        names = os.listdir(root)
    except (FileNotFoundError, NotADirectoryError):
        names = []
    for name in sorted(names, key=os.fsencode):
        if name.startswith("."):
            continue
        folder = os.path.join(root, name)
        try:
            if not stat.S_ISDIR(os.lstat(folder).st_mode):
                continue
            record = os.path.join(folder, "submission.json")
            if not stat.S_ISREG(os.lstat(record).st_mode):
                continue
            fd = os.open(record, os.O_RDONLY | os.O_NOFOLLOW)
            with os.fdopen(fd, "rb") as f:
                value = json.loads(f.read().decode("utf-8"))
        except (OSError, ValueError):
            continue
        out.append(value)
    sys.stdout.write(json.dumps(out))


main()
