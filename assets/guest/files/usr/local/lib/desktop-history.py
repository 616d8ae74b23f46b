"""Restores older Claude Code transcripts of a verified account into that
account's configuration folder, once.

recover(home, config, account, organization) returns the number of
transcripts copied. Nothing is followed through a link; nothing is
replaced.
"""

import errno
import fcntl
import json
import os
import re
import secrets
import stat

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
SESSION = re.compile(r"^[A-Za-z0-9_-]{1,128}$")
MAX_INDEX = 4 * 1024 * 1024


class HistoryError(Exception):
    pass


def open_dir(parent_fd, name):
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent_fd)


def walk_dirs(path):
    """A descriptor of path, opened one folder at a time without links."""
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    for part in [p for p in path.split("/") if p]:
        try:
            nxt = open_dir(fd, part)
        finally:
            os.close(fd)
        fd = nxt
    return fd


def entries(fd):
    try:
        return os.listdir(fd)
    except OSError:
        return []


def sessions_of(index_fd, account, organization):
    """cliSessionId values listed under this account and organisation and
    under no other."""
    mine, others = set(), set()
    for user in entries(index_fd):
        try:
            user_fd = open_dir(index_fd, user)
        except OSError:
            continue
        try:
            for org in entries(user_fd):
                try:
                    org_fd = open_dir(user_fd, org)
                except OSError:
                    continue
                try:
                    for name in entries(org_fd):
                        if not (name.startswith("local_") and name.endswith(".json")):
                            continue
                        try:
                            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=org_fd)
                        except OSError:
                            continue
                        with os.fdopen(fd, "rb") as f:
                            try:
                                data = json.loads(f.read(MAX_INDEX).decode("utf-8"))
                            except ValueError:
                                continue
                        sid = data.get("cliSessionId") if isinstance(data, dict) else None
                        if isinstance(sid, str) and SESSION.match(sid):
                            (mine if (user, org) == (account, organization) else others).add(sid)
                finally:
                    os.close(org_fd)
        finally:
            os.close(user_fd)
    return mine - others


def make_dir(parent_fd, name):
    try:
        os.mkdir(name, 0o700, dir_fd=parent_fd)
    except FileExistsError:
        pass
    return open_dir(parent_fd, name)


def copy_file(src_dir, name, dst_dir):
    """Copies one regular file through a temporary name and a hard link
    that never replaces anything; whether it was copied."""
    try:
        src = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=src_dir)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(src).st_mode):
            return False
        temp = ".restore-%s.tmp" % secrets.token_hex(8)
        out = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                      dir_fd=dst_dir)
        try:
            while True:
                piece = os.read(src, 1024 * 1024)
                if not piece:
                    break
                view = memoryview(piece)
                while view:
                    view = view[os.write(out, view):]
            os.fsync(out)
        finally:
            os.close(out)
        try:
            os.link(temp, name, src_dir_fd=dst_dir, dst_dir_fd=dst_dir, follow_symlinks=False)
            return True
        except FileExistsError:
            return False
        finally:
            os.unlink(temp, dir_fd=dst_dir)
    finally:
        os.close(src)


def copy_tree(src_dir, dst_dir):
    for name in entries(src_dir):
        try:
            info = os.stat(name, dir_fd=src_dir, follow_symlinks=False)
        except OSError:
            continue
        if stat.S_ISDIR(info.st_mode):
            inner_src = open_dir(src_dir, name)
            try:
                inner_dst = make_dir(dst_dir, name)
                try:
                    copy_tree(inner_src, inner_dst)
                finally:
                    os.close(inner_dst)
            finally:
                os.close(inner_src)
        elif stat.S_ISREG(info.st_mode):
            copy_file(src_dir, name, dst_dir)


def recover(home, config, account, organization):
    if not (isinstance(account, str) and UUID.match(account) and isinstance(organization, str) and
            UUID.match(organization)):
        raise HistoryError("Invalid Desktop history identity")
    parent = os.path.dirname(os.path.abspath(config))
    parent_fd = walk_dirs(parent)
    try:
        lock = os.open(".desktop-history.lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                       dir_fd=parent_fd)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            receipt = ".desktop-history-%s-%s" % (account, organization)
            try:
                os.stat(receipt, dir_fd=parent_fd, follow_symlinks=False)
                return 0
            except FileNotFoundError:
                pass
            try:
                home_fd = walk_dirs(home)
            except OSError:
                return 0
            try:
                try:
                    claude_fd = open_dir(home_fd, ".claude")
                    projects_fd = open_dir(claude_fd, "projects")
                    index_fd = walk_dirs(os.path.join(home, ".config/Claude/claude-code-sessions"))
                except OSError:
                    return 0
                try:
                    sessions = sessions_of(index_fd, account, organization)
                    config_fd = make_dir(parent_fd, os.path.basename(os.path.abspath(config)))
                    try:
                        copied = restore_sessions(claude_fd, projects_fd, config_fd, sessions)
                    finally:
                        os.close(config_fd)
                finally:
                    os.close(index_fd)
                    os.close(projects_fd)
                    os.close(claude_fd)
            finally:
                os.close(home_fd)
            fd = os.open(receipt, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                         dir_fd=parent_fd)
            os.close(fd)
            return copied
        finally:
            os.close(lock)
    finally:
        os.close(parent_fd)


def restore_sessions(claude_fd, projects_fd, config_fd, sessions):
    copied = 0
    target_projects = make_dir(config_fd, "projects")
    try:
        for project in entries(projects_fd):
            try:
                project_fd = open_dir(projects_fd, project)
            except OSError:
                continue
            try:
                for session in sorted(sessions):
                    transcript = session + ".jsonl"
                    try:
                        if not stat.S_ISREG(os.stat(transcript, dir_fd=project_fd, follow_symlinks=False).st_mode):
                            continue
                    except OSError:
                        continue
                    target_fd = make_dir(target_projects, project)
                    try:
                        try:
                            os.stat(transcript, dir_fd=target_fd, follow_symlinks=False)
                            continue
                        except FileNotFoundError:
                            pass
                        copy_session_folder(project_fd, target_fd, session)
                        copy_file_history(claude_fd, config_fd, session)
                        if copy_file(project_fd, transcript, target_fd):
                            copied += 1
                    finally:
                        os.close(target_fd)
            finally:
                os.close(project_fd)
    finally:
        os.close(target_projects)
    return copied


def copy_session_folder(project_fd, target_fd, session):
    try:
        src = open_dir(project_fd, session)
    except OSError:
        return
    try:
        dst = make_dir(target_fd, session)
        try:
            copy_tree(src, dst)
        finally:
            os.close(dst)
    finally:
        os.close(src)


def copy_file_history(claude_fd, config_fd, session):
    try:
        history = open_dir(claude_fd, "file-history")
    except OSError:
        return
    try:
        try:
            src = open_dir(history, session)
        except OSError:
            return
        try:
            target = make_dir(config_fd, "file-history")
            try:
                dst = make_dir(target, session)
                try:
                    copy_tree(src, dst)
                finally:
                    os.close(dst)
            finally:
                os.close(target)
        finally:
            os.close(src)
    finally:
        os.close(history)


if __name__ == "__main__":
    raise SystemExit(errno.EINVAL)
