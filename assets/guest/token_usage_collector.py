"""Read local Claude Code usage; persist counters, never transcript content."""
# One run answers one request: {"cutoff": <Unix seconds>, "scan": <bool>} on
# standard input, one compact JSON snapshot on standard output. The counters
# live in a private SQLite database in the guest; requests are kept by the
# SHA-256 of their identity, with their time, model, login and counters only.
# Any failure of the run prints {"error":"statistics_unavailable"} and exits
# with status 1; no path, SQL value or error text reaches the output.
import datetime
import hashlib
import json
import math
import os
import re
import sqlite3
import stat
import sys
import time

BUDGET_BYTES = 33554432
BUDGET_SECONDS = 5.0
MAX_LINE = 4194304
AHEAD_SECONDS = 300
MAX_COUNTER = 10 ** 12
ACCOUNT_NAME = re.compile(r"[0-9a-f]{24}")
MODEL_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}")
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)

CLIENTS = {
    "cli": "terminal",
    "claude-desktop": "desktop_code",
    "claude-desktop-3p": "desktop_code",
    "local-agent": "cowork",
    "local_agent": "cowork",
    "claude-vscode": "ide",
    "sdk-cli": "automation",
    "sdk-ts": "automation",
    "sdk-py": "automation",
    "claude-code-github-action": "automation",
    "remote": "remote",
    "remote_desktop": "remote",
    "remote_mobile": "remote",
    "remote_cowork": "remote",
    "ssh-remote": "remote",
    "claude_in_slack": "other",
    "claude-in-slack": "other",
    "claude-in-teams": "other",
}

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS requests (id TEXT PRIMARY KEY, stamp REAL NOT NULL,"
    " model TEXT NOT NULL, source TEXT NOT NULL, input INTEGER NOT NULL,"
    " output INTEGER NOT NULL, read INTEGER NOT NULL, write INTEGER NOT NULL,"
    " client TEXT NOT NULL DEFAULT 'unknown', client_conflict INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS files (id TEXT PRIMARY KEY, signature TEXT NOT NULL,"
    " offset INTEGER NOT NULL, modified INTEGER NOT NULL, size INTEGER NOT NULL,"
    " invalid INTEGER NOT NULL DEFAULT 0, skipping INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value REAL)",
    "CREATE TABLE IF NOT EXISTS summary (key TEXT PRIMARY KEY, value TEXT)",
)
REVISION = (
    "INSERT INTO meta(key, value) VALUES('revision', 1)"
    " ON CONFLICT(key) DO UPDATE SET value = COALESCE(meta.value, 0) + 1"
)
TRIGGERS = tuple(
    "CREATE TRIGGER IF NOT EXISTS requests_revision_%s AFTER %s ON requests"
    " BEGIN %s; END" % (name, name.upper(), REVISION)
    for name in ("insert", "update", "delete")
)


class Unavailable(Exception):
    """The run cannot answer; the reason stays inside the program."""


def digest(text):
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


# ---- Request -------------------------------------------------------------------


def read_request(text, now):
    request = json.loads(text) if text.strip() else {}
    if not isinstance(request, dict):
        raise Unavailable()
    cutoff = request.get("cutoff", 0)
    if isinstance(cutoff, bool) or not isinstance(cutoff, (int, float)):
        raise Unavailable()
    if not math.isfinite(cutoff) or cutoff < 0 or cutoff > now + AHEAD_SECONDS:
        raise Unavailable()
    scan = request.get("scan", True)
    if not isinstance(scan, bool):
        raise Unavailable()
    return cutoff, scan


# ---- Places ----------------------------------------------------------------------


def is_link(path):
    if os.path.islink(path):
        return True
    isjunction = getattr(os.path, "isjunction", None)
    return bool(isjunction and isjunction(path))


def real_dir(path):
    return not is_link(path) and os.path.isdir(path)


def places():
    """The counter directory, whether it gets its own owner-only mode, and the
    logins as (source, configuration directory), default first."""
    home = os.path.expanduser("~")
    logins = [("default", os.path.join(home, ".claude"))]
    state_root = os.environ.get("TOLV_CLI_STATE_ROOT", "")
    if state_root:
        parent = os.path.dirname(os.path.normpath(state_root))
        counters = os.path.join(parent, "token-usage")
        accounts = os.environ.get("TOLV_CLI_ACCOUNT_ROOT", "")
        own_mode = os.environ.get("TOLV_REMOTE_APP_CONTAINER", "") != "1"
    else:
        share = os.path.join(home, ".local", "share")
        root = os.path.join(share, "workbench")
        older = os.path.join(share, "tolv")
        if not os.path.lexists(root) and real_dir(older):
            root = older
        counters = os.path.join(root, "token-usage")
        accounts = os.path.join(root, "claude-accounts")
        own_mode = True
    if accounts and real_dir(accounts):
        for name in sorted(os.listdir(accounts)):
            if ACCOUNT_NAME.fullmatch(name) and real_dir(os.path.join(accounts, name)):
                logins.append((name, os.path.join(accounts, name, "config")))
    return counters, own_mode, logins


def private_directory(path, own_mode):
    if is_link(path):
        raise Unavailable()
    if not os.path.lexists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
    if is_link(path):
        raise Unavailable()
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        raise Unavailable()
    if own_mode and hasattr(os, "getuid"):
        if info.st_uid != os.getuid() or info.st_mode & 0o077:
            raise Unavailable()


def open_database(directory):
    path = os.path.join(directory, "counters.sqlite3")
    for name in (path, path + "-journal", path + "-wal", path + "-shm"):
        if is_link(name):
            raise Unavailable()
    mask = os.umask(0o077)
    try:
        db = sqlite3.connect(path, timeout=1.0, isolation_level=None)
    finally:
        os.umask(mask)
    return db


def transcripts(config):
    """The transcripts of a configuration directory, as paths relative to it."""
    projects = os.path.join(config, "projects")
    if not real_dir(projects):
        return
    for project in sorted(os.listdir(projects)):
        folder = os.path.join(projects, project)
        if not real_dir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            full = os.path.join(folder, name)
            if name.endswith(".jsonl") and ".orphaned-" not in name:
                if not os.path.isdir(full):
                    yield os.path.join("projects", project, name)
            elif real_dir(full):
                subagents = os.path.join(full, "subagents")
                if not real_dir(subagents):
                    continue
                for inner in sorted(os.listdir(subagents)):
                    if inner.endswith(".jsonl") and ".orphaned-" not in inner:
                        yield os.path.join("projects", project, name, "subagents", inner)


# ---- Records ----------------------------------------------------------------------


def micros(moment):
    delta = moment - EPOCH
    return (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds


def usage_record(row, cutoff_us, now):
    """None for a row without usage or before the cutoff; raises ValueError
    for a row that carries usage but does not validate."""
    if not isinstance(row, dict) or row.get("type") != "assistant":
        return None
    message = row.get("message")
    if not isinstance(message, dict) or not isinstance(message.get("usage"), dict):
        return None
    model = message.get("model")
    if model == "<synthetic>":
        return None
    usage = message["usage"]
    identity = message.get("id")
    if not isinstance(identity, str) or not identity:
        identity = row.get("uuid")
    if not isinstance(identity, str) or not 1 <= len(identity) <= 256:
        raise ValueError("identity")
    stamp = row.get("timestamp")
    if not isinstance(stamp, str):
        raise ValueError("timestamp")
    moment = datetime.datetime.fromisoformat(stamp)
    if moment.tzinfo is None or moment.utcoffset() is None:
        raise ValueError("timestamp")
    at = micros(moment)
    if at <= 0 or at > (now + AHEAD_SECONDS) * 1000000:
        raise ValueError("timestamp")
    if at < cutoff_us:
        return None
    counters = []
    for key, required in (("input_tokens", True), ("output_tokens", True),
                          ("cache_read_input_tokens", False),
                          ("cache_creation_input_tokens", False)):
        if key not in usage:
            if required:
                raise ValueError("counter")
            counters.append(0)
            continue
        value = usage[key]
        if isinstance(value, bool) or not isinstance(value, int):
            raise ValueError("counter")
        if not 0 <= value <= MAX_COUNTER:
            raise ValueError("counter")
        counters.append(value)
    if not isinstance(model, str) or not MODEL_NAME.fullmatch(model):
        model = "unknown"
    entry = row.get("entrypoint")
    client = CLIENTS.get(entry, "unknown") if isinstance(entry, str) else "unknown"
    return digest(identity), at / 1000000.0, model, client, counters


def merge(db, source, record):
    key, stamp, model, client, counters = record
    old = db.execute(
        "SELECT stamp, model, source, input, output, read, write, client, client_conflict"
        " FROM requests WHERE id = ?", (key,)).fetchone()
    if old is None:
        db.execute(
            "INSERT INTO requests (id, stamp, model, source, input, output, read, write, client,"
            " client_conflict) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
            (key, stamp, model, source, *counters, client))
        return
    o_stamp, o_model, o_source, o_in, o_out, o_read, o_write, o_client, o_conflict = old
    n_stamp = min(o_stamp, stamp)
    n_source = o_source if o_source == source else "unknown"
    n_counters = [max(a, b) for a, b in zip((o_in, o_out, o_read, o_write), counters)]
    n_conflict = o_conflict
    if o_conflict:
        n_client = "unknown"
    elif client == o_client or client == "unknown":
        n_client = o_client
    elif o_client == "unknown":
        n_client = client
    else:
        n_client, n_conflict = "unknown", 1
    new = (n_stamp, o_model, n_source, *n_counters, n_client, n_conflict)
    if new != tuple(old):
        db.execute(
            "UPDATE requests SET stamp = ?, source = ?, input = ?, output = ?, read = ?,"
            " write = ?, client = ?, client_conflict = ? WHERE id = ?",
            (n_stamp, n_source, *n_counters, n_client, n_conflict, key))


# ---- Reading -----------------------------------------------------------------------


class Scan:
    def __init__(self, db, cutoff, now, started):
        self.db = db
        self.cutoff_us = round(cutoff * 1000000)
        self.now = now
        self.started = started
        self.used = 0
        self.pending = False
        self.spent = False

    def budget_left(self):
        if self.used >= BUDGET_BYTES or time.monotonic() - self.started >= BUDGET_SECONDS:
            self.spent = True
            self.pending = True
        return not self.spent

    def login(self, source, config):
        for relative in transcripts(config):
            if not self.budget_left():
                return
            self.file(source, relative, os.path.join(config, relative))

    def file(self, source, relative, path):
        if is_link(path):
            # No relocation resolver runs here: a linked transcript is skipped.
            return
        try:
            fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0)
                         | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
        except OSError:
            self.pending = True
            return
        with os.fdopen(fd, "rb") as handle:
            info = os.fstat(handle.fileno())
            if not stat.S_ISREG(info.st_mode):
                return
            try:
                self.read(handle, info, digest(source + ":" + relative), source)
            except OSError:
                self.pending = True

    def read(self, handle, info, key, source):
        head = handle.read(64)
        signature = digest("%d:%d:%s" % (info.st_dev, info.st_ino, head.hex()))
        row = self.db.execute(
            "SELECT signature, offset, modified, size, invalid, skipping FROM files WHERE id = ?",
            (key,)).fetchone()
        offset, invalid, skipping = 0, 0, 0
        if (row is not None and row[0] == signature and info.st_size >= row[1]
                and not (info.st_size == row[3] and info.st_mtime_ns != row[2])):
            offset, invalid, skipping = row[1], row[4], row[5]
        handle.seek(offset)
        while self.budget_left():
            line = handle.readline(MAX_LINE + 1)
            if not line:
                break
            ended = line.endswith(b"\n")
            if skipping:
                self.used += len(line)
                offset += len(line)
                if ended:
                    skipping = 0
                continue
            if not ended and len(line) <= MAX_LINE:
                # Still being written: read once it ends.
                self.pending = True
                break
            self.used += len(line)
            offset += len(line)
            if len(line) > MAX_LINE:
                invalid += 1
                skipping = 0 if ended else 1
                continue
            try:
                record = usage_record(json.loads(line), self.cutoff_us, self.now)
            except (ValueError, TypeError, RecursionError, OverflowError):
                invalid += 1
                continue
            if record is not None:
                merge(self.db, source, record)
        new = (signature, offset, info.st_mtime_ns, info.st_size, invalid, skipping)
        if row is None or tuple(row) != new:
            self.db.execute(
                "INSERT OR REPLACE INTO files (id, signature, offset, modified, size, invalid,"
                " skipping) VALUES (?, ?, ?, ?, ?, ?, ?)", (key, *new))


# ---- Totals ---------------------------------------------------------------------------


def meta(db, key):
    row = db.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone()
    return None if row is None else row[0]


def set_meta(db, key, value):
    db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", (key, value))


def zone_signature():
    parts = [list(time.tzname), time.timezone, time.altzone, time.daylight,
             os.environ.get("TZ")]
    try:
        info = os.stat("/etc/localtime")
        parts.append([info.st_ino, info.st_mtime_ns, info.st_size])
    except OSError:
        parts.append(None)
    return parts


def daily_totals(db):
    key = [meta(db, "revision"), zone_signature()]
    row = db.execute("SELECT value FROM summary WHERE key = 'daily'").fetchone()
    if row is not None:
        try:
            cached = json.loads(row[0])
            if cached.get("key") == key and isinstance(cached.get("days"), list):
                return cached["days"]
        except ValueError:
            pass
    days = []
    for date, model, source, client, i, o, r, w, n in db.execute(
            "SELECT date(stamp, 'unixepoch', 'localtime') AS day, model, source, client,"
            " SUM(input), SUM(output), SUM(read), SUM(write), COUNT(*) FROM requests"
            " GROUP BY day, model, source, client ORDER BY day, model, source, client"):
        days.append({"date": date, "model": model, "source": source, "client": client,
                     "input_tokens": i, "output_tokens": o, "cache_read_input_tokens": r,
                     "cache_creation_input_tokens": w, "requests": n})
    db.execute("INSERT OR REPLACE INTO summary (key, value) VALUES ('daily', ?)",
               (json.dumps({"key": key, "days": days}, separators=(",", ":")),))
    return days


# ---- Run ------------------------------------------------------------------------------


def migrate(db):
    columns = [row[1] for row in db.execute("PRAGMA table_info(requests)")]
    if "client" in columns:
        return
    db.execute("ALTER TABLE requests ADD COLUMN client TEXT NOT NULL DEFAULT 'unknown'")
    db.execute("ALTER TABLE requests ADD COLUMN client_conflict INTEGER NOT NULL DEFAULT 0")
    # Read the retained transcripts again to recover their clients.
    db.execute("DELETE FROM files")


def run(text):
    started = time.monotonic()
    now = time.time()
    cutoff, scan = read_request(text, now)
    counters, own_mode, logins = places()
    private_directory(counters, own_mode)
    db = open_database(counters)
    try:
        db.execute("BEGIN")
        for statement in SCHEMA + TRIGGERS:
            db.execute(statement)
        db.execute("COMMIT")
        db.execute("BEGIN IMMEDIATE")
        migrate(db)
        stored = meta(db, "cutoff")
        in_force = max(cutoff, stored or 0)
        if stored is None or in_force > stored:
            db.execute("DELETE FROM requests")
            db.execute("DELETE FROM files")
            set_meta(db, "cutoff", in_force)
            set_meta(db, "updated", now)
        pending = False
        if scan:
            reader = Scan(db, in_force, now, started)
            for source, config in logins:
                if not reader.budget_left():
                    break
                reader.login(source, config)
            pending = reader.pending
            set_meta(db, "updated", now)
        days = daily_totals(db)
        invalid = db.execute("SELECT COALESCE(SUM(invalid), 0) FROM files").fetchone()[0]
        updated = meta(db, "updated")
        db.execute("COMMIT")
    finally:
        db.close()
    return {
        "version": 1,
        "updated_at": int(updated or 0),
        "timezone": time.strftime("%Z"),
        "today": time.strftime("%Y-%m-%d"),
        "cutoff": in_force,
        "pending": pending,
        "invalid_records": int(invalid),
        "days": days,
    }


def main():
    try:
        snapshot = run(sys.stdin.read())
        out = json.dumps(snapshot, separators=(",", ":"), ensure_ascii=True)
    except BaseException:  # noqa: B036 - every failure answers the same way
        sys.stdout.write('{"error":"statistics_unavailable"}\n')
        sys.stdout.flush()
        sys.exit(1)
    sys.stdout.write(out + "\n")
    sys.stdout.flush()


main()
