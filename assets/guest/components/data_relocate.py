# Moves the user's data directory of the former name to the current one.
#
# ~/.local/share/tolv becomes ~/.local/share/workbench, and a relative link
# "tolv" -> "workbench" keeps old paths working. Progress is kept in the
# marker file .relocated inside the new directory, so a run that was
# interrupted finishes on the next start. Data found at the new name before
# the move is set aside under a time-stamped name; files an old process
# still wrote under the former name after the move are recovered into the
# new directory. Nothing is ever deleted.
import os
import shutil
import sys

home, stamp = sys.argv[1], sys.argv[2]
share = os.path.join(home, ".local", "share")
former = os.path.join(share, "tolv")
current = os.path.join(share, "workbench")
marker = os.path.join(current, ".relocated")


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_marker(state):
    tmp = marker + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(state + "\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, marker)
    fsync_dir(current)


def aside(path):
    n = 0
    while True:
        name = "%s.before-relocation-%s%s" % (path, stamp, "" if n == 0 else "-%d" % n)
        if not os.path.lexists(name):
            os.rename(path, name)
            return name
        n += 1


def recover(source, target):
    """Moves what source holds and target lacks; keeps both otherwise."""
    moved = 0
    for name in sorted(os.listdir(source)):
        src = os.path.join(source, name)
        dst = os.path.join(target, name)
        if not os.path.lexists(dst):
            os.rename(src, dst)
            moved += 1
        elif os.path.isdir(src) and not os.path.islink(src) and os.path.isdir(dst) and not os.path.islink(dst):
            moved += recover(src, dst)
    return moved


def relocate():
    if os.path.islink(former):
        if os.readlink(former) == "workbench":
            if os.path.exists(marker):
                os.remove(marker)
                fsync_dir(current)
            return "current"
        return "former name is a link elsewhere; left as it is"
    if not os.path.lexists(former):
        return "current" if os.path.isdir(current) else "none"
    if not os.path.isdir(former):
        return "former name is not a directory; left as it is"
    os.makedirs(share, exist_ok=True)
    if os.path.isdir(current) and not os.path.islink(current) and os.path.exists(marker):
        # An interrupted run: the directory moved, the former name was made
        # again by an old process before the link was placed.
        recovered = recover(former, current)
        # What could not be recovered without replacing newer data stays
        # under a time-stamped name.
        os.rename(former, former + ".relocated-" + stamp)
        os.symlink("workbench", former)
        fsync_dir(share)
        os.remove(marker)
        fsync_dir(current)
        return "finished an interrupted relocation (%d recovered)" % recovered
    result = "relocated"
    if os.path.lexists(current):
        result = "relocated; earlier data kept at " + os.path.basename(aside(current))
    os.rename(former, current)
    fsync_dir(share)
    write_marker("moved")
    os.symlink("workbench", former)
    fsync_dir(share)
    os.remove(marker)
    fsync_dir(current)
    return result


try:
    print("Data directory: " + relocate())
except OSError as error:
    sys.exit("Data directory: %s" % error)
