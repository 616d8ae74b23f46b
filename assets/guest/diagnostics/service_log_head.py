#!/usr/bin/python3 -IS
# Runs a guest service and passes its output to the journal redacted with the
# same rules as the client's event log. Rules and patterns follow as data.
# The service starts first: the rest of this program's start (the rules'
# patterns above all) runs while the service starts, not before it.
import os
import signal
import sys


LINE_LIMIT = 24576
OVERSIZED = "[oversized output line omitted]"
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

received = None
child_pid = None
child_done = False
wake_read, wake_write = os.pipe()
os.set_blocking(wake_read, False)
os.set_blocking(wake_write, False)


def on_signal(signum, _frame):
    global received
    received = signum
    if child_pid is not None and not child_done:
        try:
            os.kill(child_pid, signum)
        except OSError:
            pass
    try:
        os.write(wake_write, b"\0")
    except OSError:
        pass


for _sig in STOP_SIGNALS:
    signal.signal(_sig, on_signal)


def start_service(argv):
    """Starts argv with its output and errors on one pipe, the unit's input
    and no other descriptor of this program. Returns the pipe's read end, or
    the error that kept it from running."""
    global child_pid
    if not argv:
        return OSError(2, "no service program given")
    out_read, out_write = os.pipe()
    err_read, err_write = os.pipe()
    # A stop signal that comes while the service starts stays pending: the
    # child gets the default actions back before it takes it, so it is not
    # lost before the service's program runs.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        pid = os.fork()
        if pid == 0:
            try:
                for sig in STOP_SIGNALS:
                    signal.signal(sig, signal.SIG_DFL)
                os.dup2(out_write, 1)
                os.dup2(out_write, 2)
                os.closerange(3, err_write)
                os.closerange(err_write + 1, os.sysconf("SC_OPEN_MAX"))
                signal.pthread_sigmask(signal.SIG_SETMASK, [])
                os.execvp(argv[0], argv)
            except OSError as err:
                os.write(err_write, ("%d:%s" % (err.errno or 0, err.strerror or err)).encode())
            finally:
                os._exit(127)
        child_pid = pid
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    os.close(out_write)
    os.close(err_write)
    report = b""
    while True:
        piece = os.read(err_read, 512)
        if not piece:
            break
        report += piece
    os.close(err_read)
    if report:
        os.close(out_read)
        reap_service()
        _, _, text = report.decode("utf-8", "replace").partition(":")
        return OSError(text + ": " + argv[0])
    return out_read


def reap_service():
    """Waits for the service; its exit code, or -N for signal N."""
    global child_done
    while True:
        try:
            _, status = os.waitpid(child_pid, 0)
        except ChildProcessError:
            child_done = True
            return 1
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            child_done = True
            return os.waitstatus_to_exitcode(status)


started = start_service(sys.argv[1:])
if received is not None and child_pid is not None and not child_done:
    try:
        os.kill(child_pid, received)
    except OSError:
        pass

import codecs  # noqa: E402 - after the service's start, on purpose
import json  # noqa: E402
import re  # noqa: E402
import select  # noqa: E402
