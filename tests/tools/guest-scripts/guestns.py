"""A private guest system for the guest program tests.

Runs a bash script as root in a private mount namespace where /etc and
/usr/local are overlays over the host's (so accounts, /etc/workbench and the
guest programs at their guest paths can be made) and /home, /run and /srv
are empty tmpfs folders. Nothing of the host changes.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# The exit code that CTest reads as "skipped" (the tests' SKIP_RETURN_CODE).
SKIPPED = 77

SETUP = r"""
set -euo pipefail
scratch=$1
shift
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/etc-upper" "$scratch/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc
mount -t tmpfs -o mode=0755 tmpfs /home
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /srv
mkdir "$scratch/local-upper" "$scratch/local-work"
mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$scratch/local-upper,workdir=$scratch/local-work" /usr/local
for dir in $GUEST_OVERLAYS; do
  name=$(printf '%s' "$dir" | tr / _)
  mkdir "$scratch/$name-upper" "$scratch/$name-work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$scratch/$name-upper,workdir=$scratch/$name-work" "$dir"
done
for account in "$@"; do
  useradd -l -M -d "/home/$account" -s /bin/bash "$account"
  install -d -m 0700 -o "$account" -g "$account" "/home/$account"
done
mkdir -p /etc/workbench
"""


# A recording stand-in for systemctl (systemd cannot run in the private
# guest): is-active answers from /run/active-<unit> markers; enable and start
# fail while /run/fail-enable or /run/fail-start-<unit> exists.
SYSTEMCTL = r"""#!/bin/bash
printf '%s\n' "$*" >>/run/systemctl.log
if [ "$1" = enable ] && [ -e /run/fail-enable ]; then
  exit 1
fi
if [ "$1" = start ] && [ -e "/run/fail-start-$2" ]; then
  exit 1
fi
if [ "$1" = is-active ]; then
  unit=${*: -1}
  test -e "/run/active-$unit"
  exit
fi
exit 0
"""

# bash LISTING PATH...: one line per path with owner, mode, kind and the
# start of its SHA-256, or "absent".
LISTING = r"""
for f in "$@"; do
  if [ -e "$f" ] || [ -L "$f" ]; then
    printf '%s %s %s %s\n' "$f" "$(stat -c '%U:%G %a' "$f")" "$(test -L "$f" && echo link || echo file)" \
      "$(sha256sum <"$f" | cut -c1-16)"
  else
    printf '%s absent\n' "$f"
  fi
done
"""


def main(**kwargs):
    """Runs the module's tests as unittest.main does and exits: 1 when a case
    failed, SKIPPED when none failed but a case was skipped (a tool or a right
    that this runner lacks) or none ran, else 0."""
    program = unittest.main(exit=False, **kwargs)
    sys.exit(exit_code(program.result))


def exit_code(result):
    """The exit code of a finished run's result, as main gives it."""
    if not result.wasSuccessful():
        return 1
    if result.skipped or result.testsRun == 0:
        return SKIPPED
    return 0


def available():
    return os.geteuid() == 0 and shutil.which("unshare") is not None and shutil.which("useradd") is not None


def run(script, accounts=("tolv", "tolv-browser"), input=None, timeout=120, overlays=()):
    """Runs script (bash) in a fresh guest with the accounts; returns the
    completed process with text output. overlays names more system folders
    (such as /usr/bin) that the guest may change."""
    scratch = tempfile.mkdtemp(prefix="guest-ns-")
    # The script goes through a file: it may be longer than an argument.
    with tempfile.NamedTemporaryFile("w", prefix="guest-ns-", suffix=".sh", delete=False) as f:
        f.write(SETUP + "\n" + script)
    try:
        return subprocess.run(
            ["unshare", "-m", "--propagation", "private", "bash", f.name, scratch, *accounts],
            input=input, capture_output=True, text=True, timeout=timeout,
            env=dict(os.environ, GUEST_OVERLAYS=" ".join(overlays)))
    finally:
        os.unlink(f.name)
        os.rmdir(scratch)

def install_programs(tool, paths):
    """Shell lines that write the guest programs at their guest paths, as
    the provisioning scripts do (owner root, the programs' modes)."""
    import shlex
    lines = []
    for path in paths:
        data = subprocess.run([tool, "file", path], capture_output=True, check=True).stdout
        mode = "0755" if data.startswith(b"#!") else "0644"
        marker = "GUEST_PROGRAM_END"
        assert ("\n" + marker + "\n").encode() not in b"\n" + data
        lines.append("install -d -m 0755 %s" % shlex.quote(os.path.dirname(path)))
        lines.append("install -m %s /dev/stdin %s <<'%s'\n%s%s" % (mode, shlex.quote(path), marker,
                                                                  data.decode(), marker))
    return "\n".join(lines) + "\n"


def write_profile(folder, work="sam42", browser="robin07"):
    """A stored guest profile (guest-profile.json) in folder whose accounts
    have the given names; the folder."""
    import json
    data = {
        "version": 1, "hostname": "desk7", "username": work, "browser_username": browser,
        "audio_name": "alsa_output.usb-desk7.analog-stereo", "audio_description": "USB Audio",
        "display_width": 1920, "display_height": 1080, "browser_width": 1280, "browser_height": 800,
        "extension_name": "Pane tools", "webgl": "native", "canvas": "native",
        "extension_suffix": "0123456789abcdef",
    }
    path = os.path.join(folder, "guest-profile.json")
    with open(path, "w") as f:
        json.dump(data, f)
    os.chmod(path, 0o600)
    return folder


def stop_process(p, seconds=10):
    """Ends a process the test started: terminate, then kill after the
    grace time; closes its standard error pipe."""
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if p.stderr:
        p.stderr.close()


def start_xvfb(*args):
    """A private Xvfb on a free display; the process and its display name."""
    r, w = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", *args],
                              pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        return server, ":" + f.readline().strip()
