# Collects recent lines of the guest's service journal for a diagnostic
# bundle: the namespaces "tolv" (entries of the former name stay readable
# until they expire) and "services", in that order, at most 150 lines each
# from the last 14 days. Runs that fail are left out; only the last 48 KiB
# are kept, starting at a line boundary.
import subprocess
import sys

LIMIT = 49152

collected = b""
for namespace in ("tolv", "services"):
    try:
        run = subprocess.run(
            ["journalctl", "--namespace=" + namespace, "--no-pager", "-o", "short-iso",
             "-n", "150", "--since", "14 days ago"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            timeout=5)
    except (OSError, subprocess.SubprocessError):
        continue
    if run.returncode == 0:
        collected += run.stdout

if len(collected) > LIMIT:
    collected = collected[-LIMIT:]
    cut = collected.find(b"\n")
    collected = collected[cut + 1:] if cut >= 0 else b""

sys.stdout.buffer.write(collected)
sys.stdout.buffer.flush()
