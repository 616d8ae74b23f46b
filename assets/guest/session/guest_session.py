import _thread
import os
import select
import signal
import subprocess
import sys
import threading

READY = b"TOLV-GUEST-SESSION 1\n"
MAX_HEADER = 64
MAX_SCRIPT = 1048576
MAX_INPUT = 1048576
MAX_LIMIT = 4194560
DEFAULT_LIMIT = 65792
MAX_STDERR = 4096
CHUNK = 65536

stdin = sys.stdin.buffer
reply_lock = threading.Lock()
running_lock = threading.Lock()
# Request id -> its process, from its start until its reply.
running = {}


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass


def read_exact(n):
    data = bytearray()
    while len(data) < n:
        chunk = stdin.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def parse_int(text):
    if not text or not (text.isdigit() or (text[0] == "-" and text[1:].isdigit())):
        raise ValueError(text)
    return int(text)


def write_all(data):
    view = memoryview(data)
    while view:
        written = os.write(1, view)
        view = view[written:]


def send_reply(rid, code, out, err):
    header = b"D %d %d %d %d\n" % (rid, code, len(out), len(err))
    with reply_lock:
        try:
            write_all(header + out + err)
        except OSError:
            pass


def collect(rid, proc, data, limit):
    """The request's worker: feeds the input, keeps the first limit bytes of
    standard output (killing the group the moment they are reached) and
    4096 of standard error, waits for the exit and writes the reply. One
    poll loop serves the three pipes, so a request wakes no other thread."""
    out = bytearray()
    err = bytearray()
    killed = False
    poller = select.poll()
    readers = {proc.stdout.fileno(): out, proc.stderr.fileno(): err}
    for fd in readers:
        poller.register(fd, select.POLLIN)
    feed_fd = None
    pending = memoryview(data if data is not None else b"")
    if proc.stdin is not None:
        feed_fd = proc.stdin.fileno()
        if pending:
            os.set_blocking(feed_fd, False)
            poller.register(feed_fd, select.POLLOUT)
        else:
            proc.stdin.close()
            feed_fd = None
    while readers or feed_fd is not None:
        for fd, _ in poller.poll():
            if fd == feed_fd:
                try:
                    pending = pending[os.write(fd, pending[:CHUNK]):]
                except BlockingIOError:
                    continue
                except OSError:
                    pending = pending[:0]
                if not pending:
                    poller.unregister(fd)
                    try:
                        proc.stdin.close()
                    except OSError:
                        pass
                    feed_fd = None
                continue
            kept = readers.get(fd)
            if kept is None:
                continue
            chunk = os.read(fd, CHUNK)
            if not chunk:
                poller.unregister(fd)
                del readers[fd]
                continue
            room = (limit if kept is out else MAX_STDERR) - len(kept)
            if room > 0:
                kept += chunk[:room]
            if kept is out and len(out) >= limit and not killed:
                killed = True
                kill_group(proc)
    # Leaves the table before the process is reaped, so a cancel never
    # signals a group whose number may have been given to another.
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    with running_lock:
        running.pop(rid, None)
    code = proc.wait()
    proc.stdout.close()
    proc.stderr.close()
    send_reply(rid, code, bytes(out), bytes(err))


def start(rid, script, data, limit):
    """Starts the script at once, on the reader's own thread, and hands it
    to a worker thread of its own. Starting it here keeps the reader and a
    new thread from contending for the interpreter while the script is
    being started, which on a busy machine costs whole scheduler ticks."""
    try:
        proc = subprocess.Popen(
            ["/bin/bash", "--noprofile", "--norc", "-c", script],
            stdin=subprocess.DEVNULL if data is None else subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
    except Exception as exc:
        send_reply(rid, 127, b"", str(exc).encode("utf-8", "replace")[:MAX_STDERR])
        return
    with running_lock:
        running[rid] = proc
    _thread.start_new_thread(collect, (rid, proc, data, limit))


def serve():
    while True:
        line = stdin.readline(MAX_HEADER)
        if not line or not line.endswith(b"\n"):
            return
        try:
            fields = line.decode("ascii").split()
        except UnicodeDecodeError:
            return
        try:
            if len(fields) == 3 and fields[0] == "R":
                rid = parse_int(fields[1])
                length = parse_int(fields[2])
                if rid < 0 or length < 1 or length > MAX_SCRIPT:
                    return
                body = read_exact(length)
                if body is None:
                    return
                start(rid, body.decode("utf-8"), None, DEFAULT_LIMIT)
            elif len(fields) == 5 and fields[0] == "R":
                rid = parse_int(fields[1])
                length = parse_int(fields[2])
                in_length = parse_int(fields[3])
                limit = parse_int(fields[4])
                if (rid < 0 or length < 1 or length > MAX_SCRIPT or in_length < 0
                        or in_length > MAX_INPUT or limit < 1 or limit > MAX_LIMIT):
                    return
                body = read_exact(length)
                if body is None:
                    return
                data = read_exact(in_length) if in_length else b""
                if data is None:
                    return
                start(rid, body.decode("utf-8"), data, limit)
            elif len(fields) == 2 and fields[0] == "C":
                rid = parse_int(fields[1])
                with running_lock:
                    proc = running.get(rid)
                    if proc is not None:
                        kill_group(proc)
            else:
                return
        except (ValueError, UnicodeDecodeError):
            return


def main():
    write_all(READY)
    try:
        serve()
    finally:
        with running_lock:
            for proc in running.values():
                kill_group(proc)
        os._exit(0)


main()
