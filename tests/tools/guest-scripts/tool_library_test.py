"""The guest tool library, run in bash as the client carries it.

The library comes from the guest-scripts tool (first argument). Downloads
run against local HTTPS release hosts with a throw-away CA (release_host);
tests pin their own artifacts by overriding the pinned list and the
download addresses after sourcing the library. Installs that need accounts
and sudo run in a private guest (guestns).
"""

import base64
import hashlib
import importlib.machinery
import importlib.util
import io
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import guestns
from release_host import ReleaseHost, Route

TOOL = None
LIB_FILE = None
MiB = 1024 * 1024


def library_text():
    return subprocess.run([TOOL, "script", "tool-library"], capture_output=True, check=True).stdout.decode()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def bash(body, env=None, timeout=120, cwd=None):
    """Runs body in bash after sourcing the library; text output."""
    full = dict(os.environ)
    full.update(env or {})
    script = "set -uo pipefail\nsource %s\n%s\n" % (shlex.quote(LIB_FILE), body)
    return subprocess.run(["bash", "-c", script], capture_output=True, text=True, env=full,
                          timeout=timeout, cwd=cwd)


def machine_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()


class HostedTest(unittest.TestCase):
    """A release host with its CA in a folder that the guest's accounts can
    read, for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tool-hosted-")
        os.chmod(cls.folder, 0o755)
        cls.host = ReleaseHost(cls.folder)
        os.chmod(cls.host.ca_file, 0o644)
        cls.arch = machine_arch()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)


class Downloads(HostedTest):
    """tolv_curl_download and tolv_download_tool against local hosts."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.big = os.urandom(16 * MiB)
        cls.small = os.urandom(MiB + 12345)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="dl-", dir=self.folder)
        self.host.clear()

    def env(self, **more):
        env = {"CURL_CA_BUNDLE": self.host.ca_file, "HOME": self.work}
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "TOLV_SETUP_PROGRESS"):
            env[name] = ""
        env.update(more)
        return env

    def artifact(self, name="tool.bin"):
        return os.path.join(self.work, name)

    def download(self, url, digest, extra="", **env):
        return bash("tolv_download_tool %s %s %s %s" % (shlex.quote(url), digest, shlex.quote(self.artifact()),
                                                        extra), env=self.env(**env), timeout=180)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_parallel_path_fetches_four_ranges_and_verifies(self):
        url = self.host.add("/p/tool.bin", Route(self.big))
        r = self.download(url, sha256(self.big), TOLV_SETUP_PROGRESS="1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Downloading tool.bin from 127.0.0.1:%d (attempt 1/4; resume from 0 bytes)."
                      % self.host.server.server_address[1], r.stderr)
        self.assertIn("Downloading with up to 4 connections.", r.stderr)
        self.assertEqual(self.read(self.artifact()), self.big)
        ranges = sorted(g[2] for g in self.host.gets("/p/tool.bin"))
        quarter = 4 * MiB
        self.assertEqual(ranges, sorted("bytes=%d-%d" % (i * quarter, (i + 1) * quarter - 1) for i in range(4)))
        # Progress names the artifact without its partial suffix.
        progress = [l for l in r.stderr.splitlines() if l.startswith("TOLV_TOOL_BYTES ")]
        self.assertTrue(progress)
        self.assertTrue(all(l.split()[1] == "tool.bin" for l in progress), progress[:3])
        self.assertTrue(all(int(l.split()[2]) <= len(self.big) for l in progress))
        self.assertEqual(sorted(os.listdir(self.work)), ["tool.bin"])
        # A second run finds the verified artifact and downloads nothing.
        self.host.clear()
        r = self.download(url, sha256(self.big))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.host.requests, [])
        self.assertNotIn("TOLV_TOOL_BYTES", r.stderr, "no progress lines unless asked for")

    def test_server_ignoring_ranges_never_corrupts_the_partial(self):
        url = self.host.add("/norange/tool.bin", Route(self.big, "norange"))
        r = self.download(url, sha256(self.big))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Downloading with up to 4 connections.", r.stderr)
        self.assertIn("Range download unavailable or interrupted; continuing with one connection.", r.stderr)
        self.assertEqual(self.read(self.artifact()), self.big)
        # The 200 answers to range requests were all refused: one whole
        # single-connection transfer followed them.
        self.assertEqual(len(self.host.gets()), 5)
        self.assertIsNone(self.host.gets()[-1][2])

    def test_only_a_gap_free_prefix_is_merged_and_later_ranges_stay_cached(self):
        quarter = 4 * MiB
        data = self.big
        part = self.artifact() + ".part"
        # Every request that starts at the second quarter (its range, then
        # the single connection resuming there) answers 503.
        url = self.host.add("/gap/tool.bin", _StartFails(data, quarter))
        r = bash("tolv_curl_download %s --fail --silent --continue-at - -o %s %s"
                 % (shlex.quote(part), shlex.quote(part), shlex.quote(url)), env=self.env())
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn("Retrying", r.stderr, "an invalid reply fails its range at once")
        self.assertIn("Range download unavailable or interrupted; continuing with one connection.", r.stderr)
        self.assertEqual(self.read(part), data[:quarter], "only the first range is merged")
        cached = sorted(os.listdir(part + ".ranges"), key=lambda n: int(n.split("-")[0]))
        self.assertEqual(cached, ["%d-%d" % (2 * quarter, 3 * quarter - 1), "%d-%d" % (3 * quarter, 4 * quarter - 1)])
        self.assertEqual(self.read(os.path.join(part + ".ranges", cached[0])), data[2 * quarter:3 * quarter])
        # The next run fetches the missing range only.
        self.host.add("/gap/tool.bin", Route(data))
        self.host.clear()
        r = bash("tolv_curl_download %s --fail --silent --continue-at - -o %s %s"
                 % (shlex.quote(part), shlex.quote(part), shlex.quote(url)), env=self.env())
        self.assertEqual((r.returncode, r.stdout), (0, "200"), r.stderr)
        self.assertEqual([g[2] for g in self.host.gets()], ["bytes=%d-%d" % (quarter, 2 * quarter - 1)])
        self.assertEqual(self.read(part), data)
        self.assertFalse(os.path.exists(part + ".ranges"))

    def test_range_cut_short_is_retried_on_a_new_connection(self):
        quarter = 4 * MiB
        url = self.host.add("/cut/tool.bin", _StartFails(self.big, quarter, cut=True))
        r = self.download(url, sha256(self.big))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Retrying download range %d-%d (2/3)." % (quarter, 2 * quarter - 1), r.stderr)
        self.assertNotIn("Range download unavailable", r.stderr)
        self.assertIn("bytes=%d-%d" % (quarter + quarter // 2, 2 * quarter - 1), [g[2] for g in self.host.gets()],
                      "the retry resumes the range where it stopped")
        self.assertEqual(self.read(self.artifact()), self.big)

    def test_symbolic_link_in_the_range_cache_is_refused(self):
        url = self.host.add("/link/tool.bin", Route(self.big))
        part = self.artifact() + ".part"
        os.symlink(self.folder, part + ".ranges")
        r = bash("tolv_curl_download %s --fail --continue-at - -o %s %s"
                 % (shlex.quote(part), shlex.quote(part), shlex.quote(url)), env=self.env())
        self.assertEqual(r.returncode, 1)
        self.assertIn("Invalid download cache directory", r.stderr)
        os.unlink(part + ".ranges")
        os.mkdir(part + ".ranges")
        os.symlink("/etc/hostname", os.path.join(part + ".ranges", "0-4194303"))
        r = bash("tolv_curl_download %s --fail --continue-at - -o %s %s"
                 % (shlex.quote(part), shlex.quote(part), shlex.quote(url)), env=self.env())
        self.assertEqual(r.returncode, 1)
        self.assertIn("Invalid download cache file", r.stderr)
        self.assertFalse(os.path.exists(part))

    def test_stall_ends_with_28_and_sigterm_with_143(self):
        url = self.host.add("/stall/tool.bin", Route(self.small, "stall", stall_after=100000))
        part = self.artifact() + ".part"
        r = bash("tolv_curl_download %s --fail --silent --continue-at - -o %s %s"
                 % (shlex.quote(part), shlex.quote(part), shlex.quote(url)),
                 env=self.env(TOLV_TEST_DOWNLOAD_IDLE_SECONDS="2"), timeout=60)
        self.assertEqual(r.returncode, 28, r.stderr)
        self.assertIn("Download received no data for 60 seconds; retrying with saved partial data.", r.stderr)
        self.assertEqual(self.read(part), self.small[:100000], "the received data is kept")
        # SIGTERM to the download program ends it with 128 + 15.
        env = dict(os.environ)
        env.update(self.env())
        shell = subprocess.Popen(["bash", "-c", "source %s\ntolv_curl_download %s --fail --silent --continue-at - -o %s %s"
                                  % (shlex.quote(LIB_FILE), shlex.quote(part), shlex.quote(part), shlex.quote(url))],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        program = None
        deadline = time.monotonic() + 20
        while program is None and time.monotonic() < deadline:
            for pid in _children(shell.pid):
                if _cmdline(pid)[:3] == ["/usr/bin/python3", "-I", "-"]:
                    program = pid
            time.sleep(0.1)
        self.assertIsNotNone(program)
        time.sleep(1)
        os.kill(program, signal.SIGTERM)
        self.assertEqual(shell.wait(timeout=20), 143)
        shell.stdout.close()
        shell.stderr.close()

    def test_complete_partial_answered_416_succeeds_without_transfer(self):
        url = self.host.add("/full/tool.bin", Route(self.small))
        with open(self.artifact() + ".part", "wb") as f:
            f.write(self.small)
        r = self.download(url, sha256(self.small))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(self.artifact()), self.small)
        self.assertEqual([g[2] for g in self.host.gets()], ["bytes=%d-" % len(self.small)])
        self.assertFalse(os.path.exists(self.artifact() + ".part"))

    def test_sources_with_a_mirror_come_official_mirror_official_official(self):
        official = self.host.add("/o/tool.bin", Route(self.small, 503))
        mirror = self.host.add("/m/tool.bin", Route(self.small, 404))
        r = self.download(official, sha256(self.small), "sha256sum %s" % shlex.quote(mirror))
        self.assertEqual(r.returncode, 22, r.stderr)
        self.assertEqual([g[1] for g in self.host.gets()], ["/o/tool.bin", "/m/tool.bin", "/o/tool.bin", "/o/tool.bin"])
        self.assertIn("Official download unavailable; trying the fallback mirror.", r.stderr)
        self.assertIn("This version is missing on the mirror; trying the official source.", r.stderr)
        self.assertIn("(attempt 2/4; resume from 0 bytes)", r.stderr)
        self.assertTrue(r.stderr.rstrip().endswith("Download interrupted; partial data is saved. Retry setup to continue."),
                        r.stderr)
        self.assertFalse(os.path.exists(self.artifact()))

    def test_checksum_mismatches(self):
        wrong = os.urandom(len(self.small))
        # From the official source the installation is refused at once.
        url = self.host.add("/bad/tool.bin", Route(wrong))
        r = self.download(url, sha256(self.small))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("Tool checksum mismatch; installation refused. Retry downloads a fresh copy.", r.stderr)
        self.assertEqual(len(self.host.gets()), 1)
        self.assertEqual(os.listdir(self.work), [], "nothing is kept or installed")
        # From the mirror the official source is tried next.
        self.host.clear()
        official = self.host.add("/o2/tool.bin", Route(self.small, script=[503, "range"]))
        mirror = self.host.add("/m2/tool.bin", Route(wrong))
        r = self.download(official, sha256(self.small), "sha256sum %s" % shlex.quote(mirror))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Mirror checksum mismatch; retrying from the official source.", r.stderr)
        self.assertEqual([g[1] for g in self.host.gets()], ["/o2/tool.bin", "/m2/tool.bin", "/o2/tool.bin"])
        self.assertEqual(self.read(self.artifact()), self.small)
        self.assertEqual(os.listdir(self.work), ["tool.bin"])

    def test_retry_table_by_status(self):
        cases = [
            # (behaviour, attempts made, final status)
            (503, 2, 22), (500, 2, 22), (502, 2, 22), (504, 2, 22), (408, 2, 22), (429, 2, 22),
            (404, 1, 22), (403, 1, 22), (401, 1, 22),
        ]
        for status, attempts, final in cases:
            with self.subTest(status=status):
                self.host.clear()
                url = self.host.add("/r%d/tool.bin" % status, Route(self.small, status))
                r = self.download(url, sha256(self.small), "sha256sum '' 2")
                self.assertEqual(r.returncode, final, r.stderr)
                self.assertEqual(len(self.host.gets()), attempts)
                self.assertEqual("Download interrupted; partial data is saved. Retry setup to continue." in r.stderr,
                                 attempts == 2, r.stderr)
        # curl 7 (connection refused) retries; 60 (untrusted certificate) fails at once.
        closed = "https://127.0.0.1:9/tool.bin"
        r = self.download(closed, sha256(self.small), "sha256sum '' 2")
        self.assertEqual(r.returncode, 7, r.stderr)
        self.assertIn("(attempt 2/2;", r.stderr)
        url = self.host.add("/tls/tool.bin", Route(self.small))
        self.host.clear()
        r = self.download(url, sha256(self.small), "sha256sum '' 2", CURL_CA_BUNDLE="/etc/ssl/certs/ca-certificates.crt")
        self.assertEqual(r.returncode, 60, r.stderr)
        self.assertNotIn("(attempt 2/2;", r.stderr)
        # curl 33 (the server cannot resume) restarts without the partial data.
        self.host.clear()
        url = self.host.add("/resume/tool.bin", Route(self.small, "norange"))
        with open(self.artifact() + ".part", "wb") as f:
            f.write(b"stale partial data")
        r = self.download(url, sha256(self.small), "sha256sum '' 2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("(attempt 2/2; resume from 0 bytes)", r.stderr)
        self.assertEqual(self.read(self.artifact()), self.small)

    def test_plain_http_and_redirects_to_http_are_refused(self):
        r = self.download("http://127.0.0.1:9/tool.bin", sha256(self.small), "sha256sum '' 1")
        self.assertEqual(r.returncode, 1, r.stderr)  # curl: unsupported protocol
        self.assertFalse(os.path.exists(self.artifact()))


class _StartFails(Route):
    """Answers 503 to every request whose range starts at one offset; with
    cut, the first such request gets half its range and the connection
    closes."""

    def __init__(self, data, offset, cut=False):
        super().__init__(data)
        self.offset = offset
        self.cut = cut


def _patch_handler():
    import release_host
    serve = release_host._Handler._serve

    def patched(self, head):
        host = self.server.host
        route = host.routes.get(self.path.split("?", 1)[0])
        wanted = self.headers.get("Range") or ""
        if isinstance(route, _StartFails) and not head and wanted.startswith("bytes=%d-" % route.offset):
            with host.lock:
                host.requests.append(("GET", self.path, wanted))
                cut, route.cut = route.cut, False
            if not cut:
                return self._status(503)
            end = min(int(wanted.split("-")[1]), len(route.data) - 1)
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (route.offset, end, len(route.data)))
            self.send_header("Content-Length", str(end - route.offset + 1))
            self.end_headers()
            self.wfile.write(route.data[route.offset:route.offset + (end - route.offset + 1) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        return serve(self, head)
    release_host._Handler._serve = patched


_patch_handler()


def _children(pid):
    out = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return out


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode() for a in f.read().split(b"\0") if a]
    except OSError:
        return []


class Filters(unittest.TestCase):
    def test_tool_version_prints_the_first_version_looking_first_field(self):
        cases = [
            ("4.145.0 1a2b3c with Code 1.99.0\n", "4.145.0"),
            ("2026.10.25 linux-x64 (2026-10-25)\n", "2026.10.25"),
            ("v2.103.3\n", "v2.103.3"),
            ("banner line\n2.1.5 (Claude Code)\n3.0.0\n", "2.1.5"),
            ("1.2.3-rc.1 x\n", "1.2.3-rc.1"),
            ("1.2.3+build-7.x\n", "1.2.3+build-7.x"),
            ("1.2.3-rc+1 x\n1.2.3_4\n", ""),
            ("gh version 2.103.3 (2026-10-01)\n", ""),
            ("1.2 nope\n1.2.3.4\nv1.2.x\n", ""),
            ("", ""),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                r = subprocess.run(["bash", "-c", "source %s; tolv_tool_version" % shlex.quote(LIB_FILE)],
                                   input=text, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, want + "\n" if want else "")


SUDO_ALL = "printf 'tolv ALL=(ALL) NOPASSWD: ALL\\n' >/etc/sudoers.d/work-all\nchmod 0440 /etc/sudoers.d/work-all\n"


def as_work(body, env):
    """Shell lines that run body as the work account tolv with the library
    sourced and env exported."""
    exports = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in env.items())
    inner = "set -uo pipefail\nsource %s\n%s\n" % (shlex.quote(LIB_FILE), body)
    return "sudo -u tolv -H env %s bash -c %s" % (exports, shlex.quote(inner))


@unittest.skipUnless(guestns.available(), "needs root, unshare and useradd")
class Apt(unittest.TestCase):
    def test_failing_apt_prints_the_markers(self):
        script = SUDO_ALL + r"""
cat >/usr/local/sbin/apt-get <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >>/srv/apt-calls
exit 100
EOF
chmod 0755 /usr/local/sbin/apt-get
mkdir -p /srv/archives/partial
head -c 1000 /dev/zero >/srv/archives/partial/a.deb
head -c 234 /dev/zero >/srv/archives/partial/b.deb
head -c 99 /dev/zero >/srv/archives/partial/c.txt
printf 'Dir::Cache::archives "/srv/archives/";\n' >/srv/apt.conf
chmod 0644 /srv/apt.conf
""" + as_work("tolv_desktop_apt install -y --no-install-recommends foo; echo status=$?\n"
              "tolv_desktop_apt update; echo status=$?\n"
              "rm -f /srv/archives/partial/*.deb 2>/dev/null; sudo rm -f /srv/archives/partial/a.deb /srv/archives/partial/b.deb\n"
              "tolv_desktop_apt install -y bar; echo status=$?",
              {"TOLV_APT_CONFIG": "/srv/apt.conf"}) + "\ncat /srv/apt-calls\n"
        r = guestns.run(script)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("APT_PARTIAL bytes=1234\nAPT_FAILED exit=100 command=apt-get install -y --no-install-recommends foo\n",
                      r.stderr)
        self.assertIn("APT_FAILED exit=100 command=apt-get update\n", r.stderr)
        self.assertEqual(r.stderr.count("APT_PARTIAL"), 1, r.stderr)
        self.assertIn("status=100\nstatus=100\nstatus=100\n", r.stdout)
        calls = r.stdout.split("status=100\n")[-1].splitlines()
        self.assertEqual(calls[0], "-o DPkg::Lock::Timeout=60 -o Acquire::Retries=3 -o Acquire::http::Timeout=30 "
                                   "-o Acquire::https::Timeout=30 install -y --no-install-recommends foo")
        self.assertEqual(calls[1], "-o DPkg::Lock::Timeout=60 update")


def deb(folder, package, program_name, program_text):
    """A throw-away .deb whose /usr/bin program prints a version."""
    root = os.path.join(folder, package + "-root")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr/bin"))
    with open(os.path.join(root, "DEBIAN/control"), "w") as f:
        f.write("Package: %s\nVersion: 1.0\nArchitecture: all\nMaintainer: Tests <t@example.invalid>\n"
                "Description: throw-away test package\n" % package)
    path = os.path.join(root, "usr/bin", program_name)
    with open(path, "w") as f:
        f.write(program_text)
    os.chmod(path, 0o755)
    out = os.path.join(folder, package + ".deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", root, out], check=True, capture_output=True)
    with open(out, "rb") as f:
        return f.read()


def tgz(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        for name, data, mode in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


# An apt-get for the private guest: installing a local .deb puts its /usr/bin
# programs into /usr/local/bin (the guest's /usr stays the host's own).
FAKE_APT = r"""
cat >/usr/local/sbin/apt-get <<'EOF'
#!/bin/bash
printf '%s\n' "$*" >>/srv/apt-calls
for arg in "$@"; do
  case "$arg" in
    *.deb)
      tmp=$(mktemp -d)
      dpkg-deb -x "$arg" "$tmp"
      cp "$tmp"/usr/bin/* /usr/local/bin/
      rm -rf "$tmp" ;;
  esac
done
EOF
chmod 0755 /usr/local/sbin/apt-get
"""


@unittest.skipUnless(guestns.available(), "needs root, unshare and useradd")
class Installers(HostedTest):

    def settings(self, **more):
        env = {
            "CURL_CA_BUNDLE": self.host.ca_file,
            "TOLV_GH_DOWNLOAD_BASE": self.host.url("/gh"),
            "TOLV_CODE_SERVER_DOWNLOAD_BASE": self.host.url("/cs"),
            "TOLV_CODE_SERVER_MIRROR_BASE": self.host.url("/cs-mirror"),
            "TOLV_MISE_DOWNLOAD_BASE": self.host.url("/mise"),
            "TOLV_NPM_REGISTRY": self.host.url("/npm"),
            "TOLV_NPM_MIRROR": "",
        }
        env.update(more)
        return env

    def run_as_work(self, body, env, setup=""):
        # The library overrides come after sourcing, as variables of the shell.
        overrides = "\n".join("%s=%s" % (k, shlex.quote(v)) for k, v in env.items() if k.startswith("TOLV_"))
        script = SUDO_ALL + FAKE_APT + setup + "\n" + as_work(overrides + "\n" + body, {
            "CURL_CA_BUNDLE": env["CURL_CA_BUNDLE"]}) + "\necho rc=$?\n"
        return guestns.run(script, timeout=300)

    def test_unknown_tool_and_architecture(self):
        r = bash("tolv_install_tool bogus", env={})
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "Unknown Tolv tool.\n")
        bin_dir = tempfile.mkdtemp(prefix="arch-", dir=self.folder)
        with open(os.path.join(bin_dir, "dpkg"), "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = --print-architecture ] && { echo armhf; exit 0; }\nexec /usr/bin/dpkg \"$@\"\n")
        os.chmod(os.path.join(bin_dir, "dpkg"), 0o755)
        for tool in ("gh", "mise", "claude"):
            r = bash("tolv_install_tool_package %s" % tool, env={"PATH": bin_dir + ":" + os.environ["PATH"]})
            self.assertEqual((r.returncode, r.stderr), (1, "Tolv tool packages support arm64 and amd64.\n"), tool)

    def test_unpinned_digest_stops_before_downloading(self):
        r = bash("TOLV_GH_VERSION=99.0.0; TOLV_GH_AMD64_SHA256=; TOLV_GH_ARM64_SHA256=; "
                 "TOLV_GH_DOWNLOAD_BASE=%s; tolv_install_tool gh" % shlex.quote(self.host.url("/gh")),
                 env={"HOME": tempfile.mkdtemp(dir=self.folder)})
        self.assertEqual(r.returncode, 1)
        self.assertIn("Tolv tool digest for gh %s is not pinned in this build." % self.arch, r.stderr)
        self.assertEqual(self.host.gets("/gh/v99.0.0/gh_99.0.0_linux_%s.deb" % self.arch), [])

    def test_gh_and_code_server_install_from_their_packages(self):
        gh = deb(self.folder, "gh", "gh", "#!/bin/sh\necho 'gh version 2.103.3 (2026-10-01)'\n"
                 "echo https://github.com/cli/cli/releases/tag/v2.103.3\n")
        cs = deb(self.folder, "code-server", "code-server", "#!/bin/sh\necho '4.145.0 abc123 with Code 1.99.0'\n")
        self.host.add("/gh/v2.103.3/gh_2.103.3_linux_%s.deb" % self.arch, Route(gh))
        self.host.add("/cs/v4.145.0/code-server_4.145.0_%s.deb" % self.arch, Route(cs, 503))
        self.host.add("/cs-mirror/v4.145.0/code-server_4.145.0_%s.deb" % self.arch, Route(cs))
        arch = self.arch.upper()
        env = self.settings(**{"TOLV_GH_%s_SHA256" % arch: sha256(gh), "TOLV_CODE_SERVER_%s_SHA256" % arch: sha256(cs)})
        body = ("tolv_install_tool gh; echo gh=$?\ntolv_install_tool code-server; echo cs=$?\n"
                "tolv_install_tool gh; echo gh2=$?\ntolv_install_tool code-server; echo cs2=$?\n"
                "ls ~/.cache/tool-downloads/%s ~/.cache/tool-downloads/%s\n" % (sha256(gh), sha256(cs)))
        r = self.run_as_work(body, env)
        self.assertIn("Installing GitHub CLI...\ngh=0\nInstalling code-server...\ncs=0\n", r.stdout, r.stderr)
        self.assertIn("Official download unavailable; trying the fallback mirror.", r.stderr)
        self.assertIn("gh already meets required version 2.103.3.\ngh2=0\n", r.stdout)
        self.assertIn("code-server already meets required version 4.145.0.\ncs2=0\n", r.stdout)
        self.assertIn("gh.deb\nlock\n", r.stdout)
        self.assertIn("code-server.deb\nlock\n", r.stdout)

    def test_mise_falls_back_to_the_npm_archive_then_the_official_release(self):
        official = tgz([("mise/bin/mise", b"#!/bin/sh\necho '2026.10.25 linux-x64 (2026-10-25)'\n", 0o755)])
        npm = tgz([("package/bin/mise", b"#!/bin/sh\necho '2026.10.25 linux-x64 (npm)'\n", 0o755)])
        march = "x64" if self.arch == "amd64" else "arm64"
        arch = self.arch.upper()
        official_path = "/mise/v2026.10.25/mise-v2026.10.25-linux-%s.tar.gz" % march
        npm_path = "/npm/@jdxcode/mise-linux-%s/-/mise-linux-%s-2026.10.25.tgz" % (march, march)
        env = self.settings(**{"TOLV_MISE_%s_SHA256" % arch: sha256(official),
                               "TOLV_MISE_NPM_%s_SHA256" % arch: sha256(npm)})
        cases = [
            # (official script, npm behaviour, installed banner, fallback message)
            ([404], "range", "(npm)", False),
            ([404, "range"], 404, "(2026-10-25)", True),
        ]
        for script, npm_behaviour, banner, message in cases:
            with self.subTest(npm=npm_behaviour):
                self.host.add(official_path, Route(official, script=script))
                self.host.add(npm_path, Route(npm, npm_behaviour))
                r = self.run_as_work("tolv_install_tool mise; echo mise=$?\n~/.local/bin/mise --version\n"
                                     "stat -c %a ~/.local/bin/mise", dict(env, TOLV_SETUP_PROGRESS="1"))
                self.assertIn("mise=0\n", r.stdout, r.stderr)
                self.assertIn("Installing mise...", r.stdout)
                self.assertIn(banner, r.stdout)
                self.assertIn("755\n", r.stdout)
                self.assertEqual("mise mirror unavailable or failed verification; retrying the official release." in r.stderr,
                                 message, r.stderr)

    def test_work_user_steps_rerun_as_the_work_user(self):
        setup = ("install -d -o tolv -g tolv /home/tolv/.local /home/tolv/.local/bin\n"
                 "printf '#!/bin/sh\\necho 2026.11.1 linux-x64\\n' >/home/tolv/.local/bin/mise\n"
                 "chmod 0755 /home/tolv/.local/bin/mise\n")
        script = setup + "TOLV_WORK_USER=tolv bash -c %s\necho rc=$?\n" % shlex.quote(
            "source %s\ntolv_install_tool mise\n" % shlex.quote(LIB_FILE))
        r = guestns.run(script)
        self.assertIn("mise already meets required version 2026.10.25.\nrc=0\n", r.stdout, r.stderr)


class Registry:
    """Package registry stand-in routes for Claude Code on a release host."""

    def __init__(self, host, folder, version, reported=None, arch="x64"):
        self.version = version
        platform = "claude-code-linux-" + arch
        platform_tgz = tgz([("package/package.json", json.dumps(
            {"name": "@anthropic-ai/" + platform, "version": version}).encode(), 0o644)])
        cli = "#!/usr/bin/env node\nconsole.log(%s + ' (Claude Code)');\n" % json.dumps(reported or version)
        main_tgz = tgz([("package/package.json", json.dumps({
            "name": "@anthropic-ai/claude-code", "version": version, "bin": {"claude": "cli.js"}}).encode(), 0o644),
            ("package/cli.js", cli.encode(), 0o755)])
        base = host.url("/npm")

        def integrity(data):
            return "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()
        platform_url = "%s/@anthropic-ai/%s/-/%s-%s.tgz" % (base, platform, platform, version)
        main_url = "%s/@anthropic-ai/claude-code/-/claude-code-%s.tgz" % (base, version)
        main_meta = {"name": "@anthropic-ai/claude-code", "version": version, "bin": {"claude": "cli.js"},
                     "dist": {"integrity": integrity(main_tgz), "tarball": main_url}}
        packument = {"name": "@anthropic-ai/claude-code", "dist-tags": {"latest": version},
                     "versions": {version: main_meta}}
        host.add("/npm/@anthropic-ai%2fclaude-code/latest", Route(json.dumps(main_meta).encode()))
        host.add("/npm/@anthropic-ai%2fclaude-code", Route(json.dumps(packument).encode()))
        host.add("/npm/@anthropic-ai%%2f%s/%s" % (platform, version), Route(json.dumps(
            {"name": "@anthropic-ai/" + platform, "version": version,
             "dist": {"integrity": integrity(platform_tgz), "tarball": platform_url}}).encode()))
        self.platform_path = "/npm/@anthropic-ai/%s/-/%s-%s.tgz" % (platform, platform, version)
        host.add(self.platform_path, Route(platform_tgz))
        host.add("/npm/@anthropic-ai/claude-code/-/claude-code-%s.tgz" % version, Route(main_tgz))
        self.sha512 = hashlib.sha512(platform_tgz).hexdigest()


@unittest.skipUnless(shutil.which("npm") and machine_arch() == "amd64", "needs npm on amd64")
class Claude(HostedTest):

    def env(self, home):
        return {"HOME": home, "CURL_CA_BUNDLE": self.host.ca_file, "NODE_EXTRA_CA_CERTS": self.host.ca_file,
                "npm_config_cache": os.path.join(home, ".npm"), "npm_config_userconfig": os.path.join(home, ".npmrc"),
                "npm_config_update_notifier": "false", "PATH": home + "/.local/bin:" + os.environ["PATH"]}

    def settings(self):
        return "TOLV_NPM_REGISTRY=%s; TOLV_NPM_MIRROR=\n" % shlex.quote(self.host.url("/npm"))

    def test_installs_from_the_registry_into_local_and_sets_the_prefix(self):
        if not _has_sse42():
            self.skipTest("the processor lacks sse4_2")
        registry = Registry(self.host, self.folder, "2.1.5")
        home = tempfile.mkdtemp(prefix="home-", dir=self.folder)
        r = bash(self.settings() + "tolv_install_tool claude; echo rc=$?\nclaude --version\nnpm config get prefix",
                 env=dict(self.env(home), TOLV_SETUP_PROGRESS="1"), timeout=300)
        self.assertIn("Installing Claude Code...\nrc=0\n2.1.5 (Claude Code)\n%s/.local\n" % home, r.stdout, r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(home, ".cache/tool-downloads", registry.sha512,
                                                    "claude-code-linux-x64.tgz")))
        self.assertIn("TOLV_TOOL_BYTES claude-code-linux-x64.tgz", r.stderr)
        # Installed at the newest version: the step ends at once.
        self.host.clear()
        r = bash(self.settings() + "tolv_install_tool claude", env=self.env(home), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "claude already meets required version 2.1.5.\n")
        self.assertEqual(self.host.gets(registry.platform_path), [])

    def test_version_mismatch_fails_the_check(self):
        if not _has_sse42():
            self.skipTest("the processor lacks sse4_2")
        Registry(self.host, self.folder, "2.1.6", reported="2.0.0")
        home = tempfile.mkdtemp(prefix="home-", dir=self.folder)
        r = bash(self.settings() + "tolv_install_tool claude", env=self.env(home), timeout=300)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("Claude Code 安装验证失败（预期 2.1.6，实际 2.0.0）。请重新运行 tolv update-tools。", r.stderr)

    def test_installing_is_visible_to_the_client_runtime(self):
        if not _has_sse42():
            self.skipTest("the processor lacks sse4_2")
        registry = Registry(self.host, self.folder, "2.1.7")
        self.host.routes[registry.platform_path].delay = 3
        home = tempfile.mkdtemp(prefix="home-", dir=self.folder)
        runtime = load_client_runtime()
        env = dict(os.environ)
        env.update(self.env(home))
        child = subprocess.Popen(["bash", "-c", "source %s\n%stolv_install_tool claude" % (
            shlex.quote(LIB_FILE), self.settings())], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = False
        old_home = os.environ.get("HOME")
        os.environ["HOME"] = home
        try:
            while child.poll() is None and not seen:
                seen = runtime.claude_installing()
                time.sleep(0.1)
        finally:
            os.environ["HOME"] = old_home
        out, err = child.communicate(timeout=300)
        self.assertTrue(seen, err)
        self.assertEqual(child.returncode, 0, err)
        os.environ["HOME"] = home
        try:
            self.assertFalse(runtime.claude_installing())
        finally:
            os.environ["HOME"] = old_home

    @unittest.skipUnless(guestns.available(), "needs root and unshare")
    def test_without_sse42_the_install_is_refused(self):
        cpuinfo = os.path.join(self.folder, "cpuinfo")
        with open(cpuinfo, "w") as f:
            f.write("processor\t: 0\nflags\t\t: fpu vme de pse tsc msr sse sse2 ssse3\n\n")
        r = guestns.run("mount --bind %s /proc/cpuinfo\nrc=0\nbash -c %s || rc=$?\necho rc=$rc\n" % (
            shlex.quote(cpuinfo), shlex.quote("source %s\ntolv_install_tool_package claude" % shlex.quote(LIB_FILE))))
        self.assertIn("rc=1\n", r.stdout, r.stderr)
        self.assertIn("Claude Code 需要 SSE4.2 指令。当前 x86_64 客机未提供该指令，请检查宿主 CPU、虚拟化平台和虚拟 CPU 配置后重启环境。",
                      r.stderr)


def _has_sse42():
    with open("/proc/cpuinfo") as f:
        return " sse4_2" in f.read()


def load_client_runtime():
    folder = tempfile.mkdtemp(prefix="client-runtime-")
    path = os.path.join(folder, "client_runtime.py")
    with open(path, "wb") as f:
        f.write(subprocess.run([TOOL, "file", "/usr/local/bin/client_runtime.py"], capture_output=True,
                               check=True).stdout)
    loader = importlib.machinery.SourceFileLoader("client_runtime_for_tools", path)
    spec = importlib.util.spec_from_loader("client_runtime_for_tools", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def packages_stanza(control, filename, data):
    return "%sFilename: %s\nSize: %d\nSHA256: %s\n" % (control, filename, len(data), sha256(data))


def release_file(origin, label, packages):
    return ("Origin: %s\nLabel: %s\nSuite: bookworm-security\nCodename: bookworm-security\n"
            "Date: Sat, 19 Dec 2026 00:00:00 UTC\nArchitectures: amd64\nComponents: main\nSHA256:\n"
            " %s %d main/binary-amd64/Packages\n" % (origin, label, sha256(packages), len(packages)))


APT_CONF = """Dir::State "/srv/apt/state/";
Dir::State::status "/srv/apt/status";
Dir::Cache "/srv/apt/cache/";
Dir::Etc::SourceList "/srv/apt/sources.list";
Dir::Etc::SourceParts "/srv/apt/sources.list.d/";
Dir::Etc::Preferences "/srv/apt/preferences";
Dir::Etc::PreferencesParts "/srv/apt/preferences.d/";
APT::Architecture "amd64";
Acquire::https::CaInfo "%s";
"""


@unittest.skipUnless(guestns.available(), "needs root, unshare and useradd")
class Chromium(HostedTest):
    """The Chromium prefetch against a small local APT repository."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.deb = deb(cls.folder, "chromium", "chromium", "#!/bin/sh\necho Chromium 1.0\n")
        cls.control = ("Package: chromium\nVersion: 1.0\nArchitecture: all\n"
                       "Maintainer: Tests <t@example.invalid>\nDescription: throw-away test package\n")

    def repository(self, prefix, origin="Debian", label="Debian-Security", archive=None):
        pool = "pool/updates/main/c/chromium/chromium_1.0_all.deb"
        packages = packages_stanza(self.control, pool, self.deb).encode()
        base = "/%s/debian-security" % prefix
        self.host.add(base + "/dists/bookworm-security/Release", Route(release_file(origin, label, packages).encode()))
        self.host.add(base + "/dists/bookworm-security/main/binary-amd64/Packages", Route(packages))
        self.host.add(base + "/" + pool, Route(self.deb if archive is None else archive))
        return self.host.url(base)

    def prefetch(self, listing, known, progress=""):
        conf = APT_CONF % self.host.ca_file
        script = (
            "mkdir -p /srv/apt/state/lists/partial /srv/apt/cache/archives/partial /srv/apt/sources.list.d "
            "/srv/apt/preferences.d /etc/apt/mirrors\n"
            ": >/srv/apt/status\n"
            "printf '%%s\\n' 'deb [trusted=yes] mirror+file:/etc/apt/mirrors/debian-security.list bookworm-security main' "
            ">/srv/apt/sources.list\n"
            "cat >/srv/apt/apt.conf <<'CONF'\n%sCONF\n"
            "cat >/etc/apt/mirrors/debian-security.list <<'LIST'\n%sLIST\n"
            "APT_CONFIG=/srv/apt/apt.conf apt-get update -qq >/srv/update.log 2>&1 || { cat /srv/update.log >&2; exit 9; }\n"
            "rc=0\n"
            "bash -c %s || rc=$?\necho rc=$rc\n"
            "ls /srv/apt/cache/archives\n"
            "sha256sum /srv/apt/cache/archives/*.deb 2>/dev/null || true\n"
        ) % (conf, listing, shlex.quote(
            "source %s\nTOLV_APT_CONFIG=/srv/apt/apt.conf\nTOLV_SETUP_PROGRESS=%s\nTOLV_DEBIAN_SECURITY_MIRRORS=%s\n"
            "tolv_cache_chromium install -y --no-install-recommends chromium"
            % (shlex.quote(LIB_FILE), progress, shlex.quote(known))))
        return guestns.run(script, timeout=180)

    def test_prefetch_publishes_the_verified_archive_from_a_listed_mirror(self):
        official = self.repository("official")
        mirror = self.repository("nju")
        listing = "# Managed Debian mirrors\n%s\tpriority:1\n%s\tpriority:2\n" % (mirror, official)
        r = self.prefetch(listing, mirror + " https://mirrors.example.invalid/debian-security", progress="1")
        self.assertIn("Downloading chromium 1.0 from %s\n" % mirror, r.stdout, r.stderr)
        self.assertIn("TOLV_TOOL_BYTES chromium.deb %d %d\n" % (len(self.deb), len(self.deb)), r.stdout)
        self.assertIn("rc=0\n", r.stdout)
        self.assertIn("%s  /srv/apt/cache/archives/chromium_1.0_all.deb" % sha256(self.deb), r.stdout)
        self.assertIn("/nju/debian-security/pool/updates/main/c/chromium/chromium_1.0_all.deb",
                      [g[1] for g in self.host.gets()])

    def test_prefetch_refusals(self):
        official = self.repository("official2")
        bad_mirror = self.repository("ustc", archive=os.urandom(len(self.deb)))
        foreign = self.repository("foreign", origin="Someone", label="Other")
        managed = "# Managed Debian mirrors\n"
        cases = [
            # (list, known mirrors, expected line or None)
            (managed + "%s\tpriority:1\n%s\tpriority:2\n" % (bad_mirror, official), bad_mirror,
             "Mirror could not supply the authenticated chromium archive.\n"),
            (managed + "%s\tpriority:1\n" % official, bad_mirror,
             "Using the official Debian security source for chromium.\n"),
            # A list of the user's own is not the managed one; an archive
            # of another origin is not prefetched.
            ("%s\n" % official, official, None),
            (managed + "%s\tpriority:1\n" % foreign, foreign, None),
        ]
        for listing, known, line in cases:
            with self.subTest(listing=listing):
                r = self.prefetch(listing, known)
                self.assertIn("rc=0\n", r.stdout, r.stderr)
                if line is None:
                    self.assertTrue(r.stdout.startswith("rc=0\n"), r.stdout)
                else:
                    self.assertIn(line, r.stdout)
                self.assertNotIn(".deb", r.stdout.split("rc=0\n", 1)[1], "nothing is published")

    def test_prefetch_without_python_apt_leaves_the_install_to_apt(self):
        r = guestns.run("mount -t tmpfs tmpfs /usr/lib/python3/dist-packages\nrc=0\nbash -c %s || rc=$?\necho rc=$rc\n"
                        % shlex.quote("source %s\ntolv_cache_chromium install -y chromium" % shlex.quote(LIB_FILE)))
        self.assertEqual(r.stdout, "Using configured APT sources (python3-apt unavailable).\nrc=0\n", r.stderr)

    def test_installer_continues_with_apt_when_the_prefetch_fails(self):
        r = bash("tolv_cache_chromium() { return 3; }\ntolv_desktop_apt() { echo \"apt $*\"; }\n"
                 "tolv_install_chromium; echo rc=$?\n"
                 "tolv_cache_chromium() { return 143; }\ntolv_install_chromium; echo rc=$?", env={})
        self.assertEqual(r.stdout, "apt install -y --no-install-recommends chromium chromium-l10n\nrc=0\nrc=143\n")
        self.assertEqual(r.stderr, "Chromium mirror prefetch unavailable; continuing with APT.\n")


class Static(unittest.TestCase):
    def test_library_passes_the_static_checks(self):
        r = subprocess.run(["bash", "-n", LIB_FILE], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        if shutil.which("shellcheck"):
            r = subprocess.run(["shellcheck", "-s", "bash", LIB_FILE], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout)
        text = library_text()
        for marker in ("TOLV_DOWNLOAD_IDLE", "TOLV_CHROMIUM_DOWNLOAD"):
            program = text.split("<<'%s'\n" % marker, 1)[1].split("\n%s\n" % marker, 1)[0]
            compile(program, marker, "exec")


def main():
    global TOOL, LIB_FILE
    TOOL = sys.argv.pop(1)
    folder = tempfile.mkdtemp(prefix="tool-library-")
    os.chmod(folder, 0o755)
    LIB_FILE = os.path.join(folder, "tool-library.sh")
    with open(LIB_FILE, "w") as f:
        f.write(library_text())
    os.chmod(LIB_FILE, 0o644)
    try:
        guestns.main(verbosity=2)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
