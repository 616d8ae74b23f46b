# tolv_curl_download ARTIFACT CURL-ARGUMENTS...: a resumable download of
# ARTIFACT (curl's -o target) over up to four connections, falling back to
# one connection; standard output is curl's HTTP status code.
tolv_curl_download() {
  /usr/bin/python3 -I - "$@" <<'TOLV_DOWNLOAD_IDLE'
import errno
import fcntl
import math
import os
import select
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

IDLE_SECONDS = 60
try:
    IDLE_SECONDS = max(1, int(os.environ.get("TOLV_TEST_DOWNLOAD_IDLE_SECONDS", "60")))
except ValueError:
    pass
CONNECTIONS = 4
PARALLEL_MINIMUM = 8 * 1024 * 1024
RANGE_ATTEMPTS = 3
ALLOWED_STATUSES = {200, 206, 301, 302, 303, 307, 308}
PROGRESS = os.environ.get("TOLV_SETUP_PROGRESS") == "1"

stopping = threading.Event()
children = set()
children_lock = threading.Lock()
merge_lock = threading.Lock()


def say(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def on_term(signum, _frame):
    stopping.set()
    with children_lock:
        running = list(children)
    for child in running:
        try:
            child.terminate()
        except OSError:
            pass
    sys.stdout.flush()
    os._exit(128 + signum)


def spawn(argv, **kwargs):
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
    with children_lock:
        children.add(child)
    return child


def reap(child):
    try:
        child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    with children_lock:
        children.discard(child)


def stop(child):
    if child.poll() is None:
        child.terminate()
    reap(child)


def progress_name(artifact):
    name = os.path.basename(artifact)
    if name.endswith(".part"):
        name = name[: -len(".part")]
    if name.endswith(".mirror"):
        name = name[: -len(".mirror")]
    return name


def report(artifact, count):
    if PROGRESS:
        say("TOLV_TOOL_BYTES %s %d" % (progress_name(artifact), count))


def bounded(arguments):
    """The caller's arguments without the output, resume and write-out
    options and their values."""
    out = []
    skip = False
    for arg in arguments:
        if skip:
            skip = False
            continue
        if arg in ("-o", "--output", "-C", "--continue-at", "-w", "--write-out"):
            skip = True
            continue
        if arg.startswith(("--output=", "--continue-at=", "--write-out=")):
            continue
        out.append(arg)
    return out


def header_blocks(text):
    """Complete header blocks as (status, {lower-case name: value})."""
    blocks = []
    for raw in text.replace("\r\n", "\n").split("\n\n")[:-1]:
        lines = [line for line in raw.split("\n") if line]
        if not lines or not lines[0].startswith("HTTP/"):
            continue
        parts = lines[0].split()
        try:
            status = int(parts[1])
        except (IndexError, ValueError):
            continue
        fields = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                fields[name.strip().lower()] = value.strip()
        blocks.append((status, fields))
    return blocks


def final_block(blocks):
    """The reply after CONNECT replies, interim replies and redirects."""
    for status, fields in reversed(blocks):
        if 100 <= status < 200:
            continue
        return status, fields
    return None


def identity(fields):
    return fields.get("content-encoding", "identity").lower() in ("", "identity")


def size_of(path):
    try:
        return os.lstat(path).st_size
    except FileNotFoundError:
        return 0


def probe(arguments):
    """The artifact's length and encoding from a HEAD request, or None."""
    with tempfile.NamedTemporaryFile(prefix="tolv-head-") as headers:
        child = spawn(["curl", *arguments, "--head", "--silent", "--max-time", "15",
                       "--dump-header", headers.name, "--output", os.devnull],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        status = child.wait()
        reap(child)
        if status != 0:
            return None
        with open(headers.name, encoding="latin-1") as f:
            final = final_block(header_blocks(f.read()))
    if final is None or final[0] != 200:
        return None
    length = final[1].get("content-length", "")
    if not length.isdigit():
        return None
    return int(length), identity(final[1])


def open_private_dir(path):
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        os.mkdir(path, 0o700)
        info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        raise OSError("Invalid download cache directory")
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)


def range_size(dir_fd, name):
    try:
        info = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return 0
    if not stat.S_ISREG(info.st_mode):
        raise OSError("Invalid download cache file")
    return info.st_size


class Range:
    def __init__(self, start, end):
        self.start = start
        self.end = end
        self.name = "%d-%d" % (start, end)
        self.in_flight = 0
        self.done = False

    @property
    def length(self):
        return self.end - self.start + 1


class InvalidReply(Exception):
    pass


def judge(header_text, first, piece, total, complete):
    """Whether the reply is a valid 206 for the range; InvalidReply for
    one that must never be appended; False while its headers are not all
    there."""
    blocks = header_blocks(header_text)
    for status, _ in blocks:
        if status not in ALLOWED_STATUSES and not 100 <= status < 200:
            raise InvalidReply("status %d" % status)
    final = final_block(blocks)
    if final is None or final[0] in (301, 302, 303, 307, 308):
        if complete:
            raise InvalidReply("no reply")
        return False
    if final[0] == 200:
        raise InvalidReply("range ignored")
    expected = "bytes %d-%d/%d" % (first, piece.end, total)
    if final[1].get("content-range", "") != expected or not identity(final[1]):
        raise InvalidReply("unexpected range")
    return True


def move(source, target, limit):
    """Moves up to limit bytes from a pipe to a file; 0 at the end."""
    count = min(limit, 1 << 20)
    try:
        return os.splice(source, target, count)
    except (AttributeError, OSError) as err:
        if isinstance(err, OSError) and err.errno != errno.EINVAL:
            raise
        data = os.read(source, count)
        if data:
            os.write(target, data)
        return len(data)


def fetch_range(arguments, dir_fd, piece, total):
    """One connection for the rest of a range. True when the range is
    complete; False when data ran out; InvalidReply for a reply that must
    not be appended."""
    have = range_size(dir_fd, piece.name)
    if have >= piece.length:
        return have == piece.length
    first = piece.start + have
    read_headers, write_headers = os.pipe()
    try:
        child = spawn(["curl", *arguments, "--silent", "--range",
                       "%d-%d" % (first, piece.end), "--dump-header", "/dev/fd/%d" % write_headers,
                       "--output", "-"],
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, pass_fds=(write_headers,))
    finally:
        os.close(write_headers)
    body = child.stdout.fileno()
    try:
        fcntl.fcntl(body, fcntl.F_SETPIPE_SZ, 1 << 20)
    except (AttributeError, OSError):
        pass
    fd = None
    header_text = ""
    headers_open = body_open = True
    valid = False
    held = []
    want = piece.length - have
    last_data = time.monotonic()
    try:
        while headers_open or body_open:
            if stopping.is_set():
                raise InvalidReply("canceled")
            watched = ([body] if body_open else []) + ([read_headers] if headers_open else [])
            ready, _, _ = select.select(watched, [], [], 0.05)
            if read_headers in ready:
                chunk = os.read(read_headers, 65536)
                if chunk:
                    header_text += chunk.decode("latin-1")
                else:
                    headers_open = False
            if body in ready and valid and not held:
                # A valid reply's body goes from the pipe to the range file
                # without passing through this program.
                if want == 0:
                    if os.read(body, 1):
                        raise InvalidReply("too many bytes")
                    body_open = False
                    continue
                moved = move(body, fd, want)
                if moved:
                    want -= moved
                    last_data = time.monotonic()
                else:
                    body_open = False
                continue
            if body in ready:
                chunk = os.read(body, 1 << 20)
                if chunk:
                    held.append(chunk)
                    last_data = time.monotonic()
                else:
                    body_open = False
            if held and not valid:
                # curl writes a reply's headers before its body: everything
                # the header pipe holds comes first.
                while headers_open and select.select([read_headers], [], [], 0)[0]:
                    chunk = os.read(read_headers, 65536)
                    if not chunk:
                        headers_open = False
                    header_text += chunk.decode("latin-1")
                valid = judge(header_text, first, piece, total, True)
                if valid:
                    # Appended through the file position: splice takes no
                    # O_APPEND target.
                    fd = os.open(piece.name, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                                 0o600, dir_fd=dir_fd)
                    os.lseek(fd, 0, os.SEEK_END)
            if valid and held:
                data = b"".join(held)
                held = []
                if len(data) > want:
                    raise InvalidReply("too many bytes")
                os.write(fd, data)
                want -= len(data)
            piece.in_flight = sum(len(c) for c in held)
            if time.monotonic() - last_data > IDLE_SECONDS:
                return False
        child.wait()
        if not valid:
            judge(header_text, first, piece, total, False)
        return want == 0
    finally:
        if fd is not None:
            os.close(fd)
        os.close(read_headers)
        stop(child)
        child.stdout.close()
        piece.in_flight = 0


def parallel(artifact, arguments):
    """True when the artifact is complete; False when the parallel attempt
    fell short; None when it does not apply."""
    found = probe(arguments)
    if found is None:
        return None
    total, plain = found
    saved = size_of(artifact)
    range_dir = artifact + ".ranges"
    if total <= saved or not plain:
        return None
    if total - saved < PARALLEL_MINIMUM and not os.path.lexists(range_dir):
        return None
    dir_fd = open_private_dir(range_dir)
    chunk = math.ceil(total / CONNECTIONS)
    pieces = []
    for i in range(CONNECTIONS):
        start, end = i * chunk, min((i + 1) * chunk, total) - 1
        if end < saved or start > end:
            continue
        pieces.append(Range(max(start, saved), end))
    for piece in pieces:
        range_size(dir_fd, piece.name)
    say("Downloading with up to 4 connections.")

    def worker(piece):
        for attempt in range(1, RANGE_ATTEMPTS + 1):
            try:
                if fetch_range(arguments, dir_fd, piece, total):
                    piece.done = True
                    return
            except (InvalidReply, OSError):
                return
            if attempt == RANGE_ATTEMPTS or stopping.is_set():
                return
            say("Retrying download range %s (%d/%d)." % (piece.name, attempt + 1, RANGE_ATTEMPTS))
            time.sleep(attempt)

    threads = [threading.Thread(target=worker, args=(p,), daemon=True) for p in pieces]
    for t in threads:
        t.start()
    while True:
        alive = [t for t in threads if t.is_alive()]
        if not alive:
            break
        alive[0].join(0.1)
        if PROGRESS:
            count = saved
            for piece in pieces:
                try:
                    count += range_size(dir_fd, piece.name) + piece.in_flight
                except OSError:
                    pass
            report(artifact, count)
    with merge_lock:
        merge(artifact, dir_fd, pieces)
    os.close(dir_fd)
    if all(p.done for p in pieces):
        for name in os.listdir(range_dir):
            os.unlink(os.path.join(range_dir, name))
        os.rmdir(range_dir)
        return True
    return False


def merge(artifact, dir_fd, pieces):
    """Appends the completed ranges that continue the artifact without a
    gap; later ranges stay cached. A range file goes only once its bytes
    are safely in the artifact."""
    out = os.open(artifact, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    merged = []
    try:
        for piece in pieces:
            if not piece.done or os.fstat(out).st_size != piece.start:
                break
            src = os.open(piece.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
            try:
                left = piece.length
                while left > 0:
                    try:
                        copied = os.copy_file_range(src, out, min(left, 1 << 30))
                    except (AttributeError, OSError):
                        data = os.read(src, min(left, 1 << 20))
                        copied = os.write(out, data) if data else 0
                    if copied == 0:
                        raise OSError("range file ended early")
                    left -= copied
            finally:
                os.close(src)
            merged.append(piece)
        if merged:
            os.fsync(out)
    finally:
        os.close(out)
    for piece in merged:
        os.unlink(piece.name, dir_fd=dir_fd)


def single(artifact, arguments):
    extra = ["--silent", "--show-error"] if PROGRESS else []
    child = spawn(["curl", "--no-buffer", *arguments, *extra])
    size = size_of(artifact)
    grew = time.monotonic()
    while True:
        try:
            status = child.wait(timeout=1)
            break
        except subprocess.TimeoutExpired:
            pass
        now = size_of(artifact)
        if now != size:
            size, grew = now, time.monotonic()
            report(artifact, now)
        elif time.monotonic() - grew >= IDLE_SECONDS:
            say("Download received no data for 60 seconds; retrying with saved partial data.")
            stop(child)
            return 28
    with children_lock:
        children.discard(child)
    report(artifact, size_of(artifact))
    return 128 - status if status < 0 else status


def main():
    signal.signal(signal.SIGTERM, on_term)
    if len(sys.argv) < 2:
        say("usage: tolv_curl_download ARTIFACT CURL-ARGUMENTS...")
        return 2
    artifact = sys.argv[1]
    arguments = sys.argv[2:] + ["--speed-limit", "1024", "--speed-time", "60"]
    try:
        done = parallel(artifact, bounded(arguments))
    except OSError as err:
        if str(err).startswith("Invalid download cache"):
            say(str(err))
            return 1
        done = False
    if done:
        sys.stdout.write("200")
        sys.stdout.flush()
        return 0
    if done is False:
        say("Range download unavailable or interrupted; continuing with one connection.")
    sys.stdout.flush()
    return single(artifact, arguments)


sys.exit(main())
TOLV_DOWNLOAD_IDLE
}
