# The identity binding of a conversation launch: python3 -I -c <this> -- LAUNCH... ARGS...
# LAUNCH is "claude" or "ccs PROFILE"; the program replaces itself by the
# launch with Claude Code's arguments appended, so that the launch's own
# process carries the conversation.
import os
import sys


def main():
    argv = sys.argv[1:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv or argv[0] not in ("claude", "ccs"):
        sys.stderr.write("identity: the launch must be claude or ccs\n")
        return 64
    try:
        os.execvp(argv[0], argv)
    except OSError as err:
        sys.stderr.write("identity: cannot start %s: %s\n" % (argv[0], err))
        return 127


sys.exit(main())
