# Domestic Debian security mirrors the prefetch may use (settings of this
# build); only those listed in the managed list are tried.
TOLV_DEBIAN_SECURITY_MIRRORS="https://mirrors.nju.edu.cn/debian-security https://mirrors.ustc.edu.cn/debian-security"

# tolv_cache_chromium APT-GET-INSTALL-ARGUMENTS...: fetches the planned
# Chromium archives from a domestic security mirror into APT's cache when
# the managed list delegates the security source to one.
tolv_cache_chromium() {
  sudo env TOLV_APT_CONFIG="${TOLV_APT_CONFIG:-/dev/null}" TOLV_SETUP_PROGRESS="${TOLV_SETUP_PROGRESS:-}" \
    TOLV_DEBIAN_SECURITY_MIRRORS="$TOLV_DEBIAN_SECURITY_MIRRORS" \
    /usr/bin/python3 -I - "$@" <<'TOLV_CHROMIUM_DOWNLOAD'
import hashlib
import os
import subprocess
import sys

MANAGED_LIST = "/etc/apt/mirrors/debian-security.list"
MANAGED_HEADER = "# Managed Debian mirrors"
DELEGATED = "mirror+file:" + MANAGED_LIST + "/"
PACKAGES = ("chromium", "chromium-common")
PROGRESS = os.environ.get("TOLV_SETUP_PROGRESS") == "1"


def say(text):
    print(text, flush=True)


def apt_environment():
    env = dict(os.environ)
    env["APT_CONFIG"] = os.environ.get("TOLV_APT_CONFIG") or "/dev/null"
    return env


def managed_mirrors():
    """The known domestic mirrors the managed list names, in its order."""
    known = [m.rstrip("/") for m in os.environ.get("TOLV_DEBIAN_SECURITY_MIRRORS", "").split()]
    try:
        with open(MANAGED_LIST, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    if not lines or lines[0] != MANAGED_HEADER:
        return None
    listed = []
    for line in lines[1:]:
        address = line.split("\t", 1)[0].strip().rstrip("/")
        if address in known and address not in listed:
            listed.append(address)
    return listed


def plan(arguments):
    """(uri, file name, size, sha256) of every archive the install would
    download."""
    done = subprocess.run(["apt-get", "--print-uris", "-qq", *arguments], env=apt_environment(),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True)
    out = []
    for line in done.stdout.splitlines():
        fields = line.split()
        if len(fields) < 3 or not fields[0].startswith("'") or not fields[0].endswith("'"):
            continue
        sha256 = ""
        for field in fields[3:]:
            if field.startswith("SHA256:"):
                sha256 = field[len("SHA256:"):].lower()
        out.append((fields[0][1:-1], fields[1], int(fields[2]), sha256))
    return out


def trusted_sha256(apt_pkg, cache, records, package, version):
    """The SHA-256 that Debian's security archive gives for the package
    version; empty when the version does not come from there."""
    try:
        candidate = cache[package]
    except KeyError:
        return ""
    for ver in candidate.version_list:
        if ver.ver_str != version:
            continue
        for package_file, index in ver.file_list:
            if package_file.origin != "Debian" or package_file.label != "Debian-Security":
                continue
            if not records.lookup((package_file, index)):
                continue
            found = records.hashes.find("SHA256")
            if found is not None and found.hashtype == "SHA256":
                return found.hashvalue.lower()
    return ""


def transport(apt_pkg):
    """curl options for APT's own trust store and proxy."""
    options = []
    ca_info = apt_pkg.config.find_file("Acquire::https::CaInfo")
    if ca_info:
        options += ["--cacert", ca_info]
    proxy = apt_pkg.config.find("Acquire::https::Proxy") or apt_pkg.config.find("Acquire::http::Proxy")
    if proxy and proxy.upper() != "DIRECT":
        options += ["--proxy", proxy]
    return options


def fetch(mirror, pool_path, target, size, name, options):
    """Downloads one archive into target; True when it arrived whole."""
    child = subprocess.Popen(["curl", *options, "--proto", "=https,http", "--fail", "--silent", "--show-error",
                              "--location", "--connect-timeout", "15", "--speed-limit", "1024",
                              "--speed-time", "60", "--output", "-", mirror + "/" + pool_path],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    received = 0
    reported = 0
    with open(target, "wb") as f:
        while True:
            data = child.stdout.read(1 << 20)
            if not data:
                break
            received += len(data)
            if received > size:
                child.kill()
                break
            f.write(data)
            if PROGRESS and (received - reported >= 1 << 20 or received == size):
                reported = received
                say("TOLV_TOOL_BYTES %s.deb %d %d" % (name, received, size))
        f.flush()
        os.fsync(f.fileno())
    child.stdout.close()
    return child.wait() == 0 and received == size


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main(arguments):
    try:
        import apt_pkg
    except ImportError:
        say("Using configured APT sources (python3-apt unavailable).")
        return 0
    try:
        mirrors = managed_mirrors()
        if mirrors is None:
            return 0
        os.environ["APT_CONFIG"] = os.environ.get("TOLV_APT_CONFIG") or "/dev/null"
        apt_pkg.init_config()
        apt_pkg.init_system()
        wanted = []
        for uri, file_name, size, sha256 in plan(arguments):
            package, _, rest = file_name.partition("_")
            if package not in PACKAGES or not uri.startswith(DELEGATED):
                continue
            if "/" in file_name or not file_name.endswith(".deb") or ".." in uri[len(DELEGATED):]:
                continue
            version = rest.rsplit("_", 1)[0].replace("%3a", ":")
            wanted.append((package, version, uri[len(DELEGATED):], file_name, size, sha256))
        if not wanted:
            return 0
        cache = apt_pkg.Cache(None)
        records = apt_pkg.PackageRecords(cache)
        options = transport(apt_pkg)
        archives = apt_pkg.config.find_dir("Dir::Cache::archives")
        partial = os.path.join(archives, "partial")
        lock = apt_pkg.get_lock(os.path.join(archives, "lock"), True)
        if lock < 0:
            raise OSError("archive lock unavailable")
        try:
            for package, version, pool_path, file_name, size, planned in wanted:
                sha256 = trusted_sha256(apt_pkg, cache, records, package, version)
                if not sha256 or (planned and planned != sha256):
                    continue
                published = os.path.join(archives, file_name)
                if os.path.isfile(published) and sha256_of(published) == sha256:
                    continue
                if not mirrors:
                    say("Using the official Debian security source for %s." % package)
                    continue
                done = False
                for mirror in mirrors:
                    say("Downloading %s %s from %s" % (package, version, mirror))
                    temp = os.path.join(partial, file_name + ".tolv-prefetch")
                    try:
                        if fetch(mirror, pool_path, temp, size, package, options) and sha256_of(temp) == sha256:
                            os.replace(temp, published)
                            done = True
                            break
                    finally:
                        if os.path.lexists(temp):
                            os.unlink(temp)
                if not done:
                    say("Mirror could not supply the authenticated %s archive." % package)
        finally:
            os.close(lock)
    except Exception as err:  # noqa: BLE001 - any failure leaves the install to apt-get
        say("Using configured APT sources (%s)." % type(err).__name__)
    return 0


sys.exit(main(sys.argv[1:]))
TOLV_CHROMIUM_DOWNLOAD
}
