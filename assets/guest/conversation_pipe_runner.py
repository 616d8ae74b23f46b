# The pipe runner of a conversation turn: python3 -I -c <this> DIR COMMAND...
# Runs COMMAND in the absolute folder DIR with a piped standard input. The
# first line of this program's own input chooses the form: a JSON object
# starts stream-json input, whose lines are passed on as they come; anything
# else is text, passed on whole. The end of this program's input is the end
# of the lease: the command's input is closed, and a command still running
# 5 seconds later is ended.
import os
import subprocess
import sys
import threading


def main():
    if len(sys.argv) < 3 or not os.path.isabs(sys.argv[1]):
        sys.stderr.write("pipe runner: usage: DIR COMMAND...\n")
        return 64
    workdir, command = sys.argv[1], sys.argv[2:]
    source = sys.stdin.buffer
    first = source.readline()
    stream = first.lstrip().startswith(b"{")
    try:
        child = subprocess.Popen(command, cwd=workdir, stdin=subprocess.PIPE)
    except OSError as err:
        sys.stderr.write("pipe runner: %s\n" % err)
        return 127
    lease_over = threading.Event()

    def feed():
        try:
            if stream:
                child.stdin.write(first)
                child.stdin.flush()
                for line in source:
                    child.stdin.write(line)
                    child.stdin.flush()
            else:
                child.stdin.write(first + source.read())
        except (BrokenPipeError, OSError, ValueError):
            pass
        try:
            child.stdin.close()
        except (BrokenPipeError, OSError):
            pass
        if stream:
            lease_over.set()

    threading.Thread(target=feed, daemon=True).start()
    while True:
        try:
            return child.wait(timeout=0.2)
        except subprocess.TimeoutExpired:
            pass
        if lease_over.is_set():
            try:
                return child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.terminate()
                try:
                    return child.wait(timeout=2)
                except subprocess.TimeoutExpired:
                    child.kill()
                    return child.wait()


code = main()
# The input task may still wait in a read: end without the interpreter's
# shutdown, which would wait for it.
try:
    sys.stdout.flush()
    sys.stderr.flush()
finally:
    os._exit(code)
