"""The tool download benchmark (see browser.sh)."""

import hashlib
import os
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools", "guest-scripts"))

from release_host import make_ca  # noqa: E402

BIG_MIB = int(os.environ.get("TOOL_BENCH_MIB", "512"))
SMALL_MIB = 4
RUNS = 3
GOAL = 1.4

NGINX_CONF = """
daemon off;
worker_processes 4;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:%(port)d ssl;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    root %(root)s;
  }
}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def timed(argv, env):
    start = time.monotonic()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    tool = sys.argv[1]
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    work = tempfile.mkdtemp(prefix="tool-bench-")
    os.chmod(work, 0o755)  # nginx's workers read the files as another user
    try:
        ca, cert, key = make_ca(work)
        root = os.path.join(work, "root")
        os.mkdir(root, 0o755)
        files = {}
        for name, mib in (("big.bin", BIG_MIB), ("small.bin", SMALL_MIB)):
            path = os.path.join(root, name)
            with open(path, "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
            os.chmod(path, 0o644)
            files[name] = sha256_file(path)
        port = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"dir": work, "port": port, "cert": cert, "key": key, "root": root})
        server = subprocess.Popen([nginx, "-c", conf, "-p", work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.05)
        library = os.path.join(work, "tool-library.sh")
        with open(library, "wb") as f:
            f.write(subprocess.run([tool, "script", "tool-library"], check=True, capture_output=True).stdout)
        env = dict(os.environ, CURL_CA_BUNDLE=ca, HOME=work, TOLV_SETUP_PROGRESS="")
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            env.pop(name, None)
        try:
            for name, label in (("big.bin", "%d MiB, parallel path" % BIG_MIB),
                                ("small.bin", "%d MiB, single connection" % SMALL_MIB)):
                url = "https://127.0.0.1:%d/%s" % (port, name)
                out = os.path.join(work, "out-" + name)
                ours, ref = [], []
                for _ in range(RUNS):
                    for leftover in (out, out + ".part"):
                        if os.path.exists(leftover):
                            os.unlink(leftover)
                    ours.append(timed(["bash", "-c", "source %s\ntolv_download_tool %s %s %s" % (
                        shlex.quote(library), shlex.quote(url), files[name], shlex.quote(out))], env))
                    if sha256_file(out) != files[name]:
                        raise SystemExit("the downloaded artifact differs")
                    os.unlink(out)
                    ref.append(timed(["bash", "-c", "curl -sS --fail -o %s %s && sha256sum %s" % (
                        shlex.quote(out), shlex.quote(url), shlex.quote(out))], env))
                    os.unlink(out)
                a, b = statistics.median(ours), statistics.median(ref)
                print("tool download (%s): tolv_download_tool %.3f s, curl -o + sha256sum %.3f s, ratio %.2f%s"
                      % (label, a, b, a / b, " (goal <= %.1f)" % GOAL if name == "big.bin" else ""))
        finally:
            server.terminate()
            server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
