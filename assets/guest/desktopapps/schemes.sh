# The scheme table of the installed plugin desktop applications, for the
# install and removal scripts that carry it in front of their own text.
# desktop_app_rebuild_schemes: the scheme table from every record.
desktop_app_rebuild_schemes() {
  sudo mkdir -p -m 0755 -- /usr/local/lib/desktop-apps
  sudo python3 -I - /usr/local/lib/desktop-apps <<'TOLV_APP_SCHEMES'
import json, os, re, sys
lib = sys.argv[1]
lines = []
for name in sorted(os.listdir(lib)):
    if not re.fullmatch(r"[0-9a-f]{24}", name):
        continue
    try:
        with open(os.path.join(lib, name, "app.json"), encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
        continue
    for scheme in record.get("schemes") or []:
        if isinstance(scheme, str) and re.fullmatch(r"[a-z][a-z0-9+.-]*", scheme):
            lines.append("%s %s\n" % (scheme, name))
path = os.path.join(lib, "schemes")
with open(path + ".new", "w", encoding="utf-8") as f:
    f.writelines(lines)
os.chmod(path + ".new", 0o644)
os.replace(path + ".new", path)
TOLV_APP_SCHEMES
}
