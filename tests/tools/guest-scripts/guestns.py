"""A private guest system for the guest program tests.

Runs a bash script as root in a private mount namespace where /etc is an
overlay over the host's (so accounts and /etc/workbench can be made) and
/home, /run and /srv are empty tmpfs folders. Nothing of the host changes.
"""

import os
import shutil
import subprocess
import tempfile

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
for account in "$@"; do
  useradd -l -M -d "/home/$account" -s /bin/bash "$account"
  install -d -m 0700 -o "$account" -g "$account" "/home/$account"
done
mkdir -p /etc/workbench
"""


def available():
    return os.geteuid() == 0 and shutil.which("unshare") is not None and shutil.which("useradd") is not None


def run(script, accounts=("tolv", "tolv-browser"), input=None, timeout=120):
    """Runs script (bash) in a fresh guest with the accounts; returns the
    completed process with text output."""
    scratch = tempfile.mkdtemp(prefix="guest-ns-")
    try:
        return subprocess.run(
            ["unshare", "-m", "--propagation", "private", "bash", "-c", SETUP + "\n" + script, "guest",
             scratch, *accounts], input=input, capture_output=True, text=True, timeout=timeout)
    finally:
        os.rmdir(scratch)
