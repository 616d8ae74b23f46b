import os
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
# Request id -> its process, or None while it is being started.
running = {}
# Ids cancelled before their process existed.
cancelled = set()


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


def feed(pipe, data):
    try:
        pipe.write(data)
    except OSError:
        pass
    try:
        pipe.close()
    except OSError:
        pass


def drain_stderr(pipe, kept):
    while True:
        chunk = pipe.read(CHUNK)
        if not chunk:
            break
        room = MAX_STDERR - len(kept)
        if room > 0:
            kept += chunk[:room]


def worker(rid, script, data, limit):
    try:
        proc = subprocess.Popen(
            ["/bin/bash", "--noprofile", "--norc", "-c", script],
            stdin=subprocess.DEVNULL if data is None else subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
    except Exception as exc:
        with running_lock:
            running.pop(rid, None)
            cancelled.discard(rid)
        send_reply(rid, 127, b"", str(exc).encode("utf-8", "replace")[:MAX_STDERR])
        return
    with running_lock:
        running[rid] = proc
        if rid in cancelled:
            cancelled.discard(rid)
            kill_group(proc)
    feeder = None
    if data is not None:
        feeder = threading.Thread(target=feed, args=(proc.stdin, data), daemon=True)
        feeder.start()
    err = bytearray()
    err_reader = threading.Thread(target=drain_stderr, args=(proc.stderr, err), daemon=True)
    err_reader.start()
    out = bytearray()
    killed = False
    while True:
        chunk = proc.stdout.read1(CHUNK)
        if not chunk:
            break
        room = limit - len(out)
        if room > 0:
            out += chunk[:room]
        if len(out) >= limit and not killed:
            killed = True
            kill_group(proc)
    code = proc.wait()
    err_reader.join()
    if feeder is not None:
        feeder.join()
    with running_lock:
        running.pop(rid, None)
    send_reply(rid, code, bytes(out), bytes(err))


def start(rid, script, data, limit):
    with running_lock:
        running[rid] = None
    threading.Thread(target=worker, args=(rid, script, data, limit), daemon=True).start()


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
                    if rid in running and running[rid] is None:
                        cancelled.add(rid)
                    proc = running.get(rid)
                if proc is not None and proc.poll() is None:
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
            procs = [p for p in running.values() if p is not None]
        for proc in procs:
            kill_group(proc)
        os._exit(0)


main()
