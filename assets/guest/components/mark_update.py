# Marks the guest components as being updated until the manifest is written.
import os

base = "/etc/workbench"
os.makedirs(base, mode=0o755, exist_ok=True)
fd = os.open(os.path.join(base, "components.updating"), os.O_WRONLY | os.O_CREAT, 0o644)
try:
    os.fsync(fd)
finally:
    os.close(fd)
fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
try:
    os.fsync(fd)
finally:
    os.close(fd)
