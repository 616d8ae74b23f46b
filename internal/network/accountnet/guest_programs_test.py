"""The account network's guest programs in a sandbox: the relay in a private
network namespace (loopback, a NAT redirect like the setup script's) in front
of a fake bridge on a Unix socket, the URL opener written by the setup
script, and the setup script itself in private mount and network namespaces
with overlays over /etc, /run and /usr/local. Needs root. On a kernel without
dummy interfaces the setup's one dummy is made a bridge without ports (by the
ip of tests/fixtures/account_network, first on the sandbox's path), which
like a dummy is up and leads nowhere."""
import importlib.util
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST = os.path.join(HERE, "..", "..", "..", "assets", "guest", "account-network")
RELAY = os.path.join(GUEST, "relay.py")
SETUP = os.path.join(GUEST, "setup.sh")
OPEN_SERVICE = os.path.join(HERE, "..", "..", "..", "assets", "guest", "files", "usr", "local", "libexec",
                            "account-open")
IP_WITHOUT_DUMMY = os.path.join(HERE, "..", "..", "..", "tests", "fixtures", "account_network", "ip")
SUDO_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ACCOUNT = "0123456789abcdef01234567"
TOKEN = "f" * 64
TOOLS_PORT = 18962


def is_root():
    return os.geteuid() == 0 and shutil.which("unshare") and shutil.which("nsenter")


def load_relay():
    spec = importlib.util.spec_from_file_location("account_relay", RELAY)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def dns_answer(query, address):
    """A DNS answer to a query: one A record of the address for an A query,
    no records for any other type."""
    end = 12
    while query[end] != 0:
        end += 1 + query[end]
    qtype = struct.unpack("!H", query[end + 1:end + 3])[0]
    question = query[12:end + 5]
    records = b""
    if qtype == 1:
        records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
    return (query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if records else 0, 0, 0) +
            question + records)


class FakeBridge:
    """Records request heads; answers 200 (or a refusal) and then echoes a
    stream or answers a DNS query with the query reversed."""

    def __init__(self, path, refuse=False, dns=None):
        self.path = path
        self.refuse = refuse
        # The answer to a DNS query; by default the query reversed.
        self.dns = dns or (lambda query: query[::-1])
        self.heads = []
        self.bodies = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            head, rest = data.split(b"\r\n\r\n", 1)
            head += b"\r\n\r\n"
            self.heads.append(head.decode())
            if self.refuse:
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n")
                return
            if head.startswith(b"POST /dns "):
                n = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                while len(rest) < n:
                    rest += conn.recv(4096)
                self.bodies.append(rest)
                conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + self.dns(rest))
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + rest)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    conn.shutdown(socket.SHUT_WR)
                    return
                conn.sendall(chunk)

    def close(self):
        self.sock.close()


class RelayTest(unittest.TestCase):
    def setUp(self):
        if not is_root():
            self.skipTest("the relay sandbox needs root (unshare, nsenter, iptables)")
        self.dir = tempfile.mkdtemp(prefix="account-relay-")
        self.upstream = os.path.join(self.dir, "socket-upstream")
        self.browser = os.path.join(self.dir, "browser.sock")
        self.tools = os.path.join(self.dir, "mcp.sock")
        self.relay = None

    def tearDown(self):
        if self.relay is not None and self.relay.poll() is None:
            self.relay.kill()
            self.relay.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, token=TOKEN + "\n", extra=(), idle_seconds=None):
        # The namespace as the setup script makes it, with a veth end standing
        # in for its dummy "uplink" (dummy interfaces are not in every kernel).
        text = open(RELAY).read()
        if idle_seconds is not None:
            # The program's own text with a shorter idle check, so that a test
            # need not wait its whole period.
            line = "IDLE_CHECK_SECONDS = 90\n"
            self.assertIn(line, text)
            text = text.replace(line, "IDLE_CHECK_SECONDS = %r\n" % idle_seconds)
        script = ("ip link set lo up && ip link add uplink type veth peer name uplink-peer && "
                  "ip addr add 192.0.2.1/32 dev uplink && ip link set uplink up && "
                  "ip link set uplink-peer up && ip route add default dev uplink && "
                  "iptables -t nat -A OUTPUT -p tcp ! -d 127.0.0.0/8 -j REDIRECT --to-ports 15301 && "
                  "sysctl -qw net.ipv4.ip_unprivileged_port_start=0 && "
                  'exec python3 -I -c "$RELAY" "$@"')
        env = dict(os.environ, RELAY=text)
        self.relay = subprocess.Popen(
            ["unshare", "-n", "sh", "-c", script, "sh", self.upstream, self.browser, self.tools,
             str(TOOLS_PORT), "--stdin-auth", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.relay.stdin.write(token.encode())
        self.relay.stdin.flush()
        return self.relay

    def ready(self):
        line = self.relay.stdout.readline().decode()
        self.assertRegex(line, r"^ready \d+\n$")
        pid = int(line.split()[1])
        self.assertGreater(pid, 0)
        return pid

    def inside(self, pid, code, timeout=20):
        out = subprocess.run(["nsenter", "-t", str(pid), "-n", "python3", "-c", code],
                             capture_output=True, timeout=timeout)
        return out.returncode, out.stdout.decode(), out.stderr.decode()

    def test_names_resolve_through_the_relay(self):
        # getent inside the namespace, with the resolver configuration that
        # points at the relay (as /etc/netns/<namespace>/resolv.conf does).
        bridge = FakeBridge(self.upstream, dns=lambda q: dns_answer(q, "203.0.113.7"))
        self.start()
        pid = self.ready()
        resolv = os.path.join(self.dir, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions attempts:1 timeout:5\n")
        hosts = os.path.join(self.dir, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
        out = subprocess.run(
            ["nsenter", "-t", str(pid), "-n", "unshare", "-m", "--propagation", "private", "sh",
             "-c", 'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && '
             'exec getent ahostsv4 example.test', "sh", resolv, hosts],
            capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        self.assertIn("203.0.113.7", out.stdout.decode())
        dns_heads = [h for h in bridge.heads if h.startswith("POST /dns HTTP/1.1\r\n")]
        self.assertTrue(dns_heads, bridge.heads)
        self.assertTrue(any(b"\x07example\x04test\x00" in body for body in bridge.bodies))
        bridge.close()

    def test_idle_check_ends_the_relay_once_its_namespace_is_empty(self):
        FakeBridge(self.upstream)
        self.start(idle_seconds=0.2)
        pid = self.ready()
        # Another process in the namespace keeps the relay alive over several
        # checks.
        other = subprocess.Popen(["nsenter", "-t", str(pid), "-n", "sleep", "60"])
        try:
            time.sleep(1.5)
            self.assertIsNone(self.relay.poll(), "the relay ended with a process left inside")
        finally:
            other.kill()
            other.wait()
        # Alone, it ends at the next check, with its standard input still open.
        self.assertEqual(self.relay.wait(timeout=20), 0)
        self.assertFalse(self.relay.stdin.closed)

    def test_missing_token_ends_before_ready(self):
        relay = self.start(token="\n")
        out, err = relay.communicate(timeout=20)
        self.assertNotEqual(relay.returncode, 0)
        self.assertEqual(out, b"")
        self.assertIn(b"missing relay authorization", err)

    def test_interception_dns_browser_tools_and_end(self):
        bridge = FakeBridge(self.upstream)
        tools = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        tools.bind(self.tools)
        tools.listen(4)

        def serve_tools():
            conn, _ = tools.accept()
            with conn:
                conn.sendall(b"tools:" + conn.recv(100))

        threading.Thread(target=serve_tools, daemon=True).start()
        self.start()
        pid = self.ready()
        self.assertEqual(stat.S_IMODE(os.stat(self.browser).st_mode), 0o660)

        # Intercepted TCP to a public documentation address.
        code, out, err = self.inside(pid, (
            "import socket\n"
            "s = socket.create_connection(('203.0.113.5', 443), timeout=10)\n"
            "s.sendall(b'hello'); s.shutdown(socket.SHUT_WR)\n"
            "data = b''\n"
            "while True:\n"
            "    c = s.recv(100)\n"
            "    if not c: break\n"
            "    data += c\n"
            "print(data.decode())\n"))
        self.assertEqual((code, out.strip()), (0, "hello"), err)
        self.assertIn("CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: 203.0.113.5:443\r\n"
                      "Proxy-Authorization: Bearer " + TOKEN + "\r\n\r\n", bridge.heads)

        # A DNS datagram: the POST head, the query as body, the answer back.
        query = bytes(range(1, 30))
        code, out, err = self.inside(pid, (
            "import socket\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(10)\n"
            "s.sendto(%r, ('127.0.0.1', 53))\n"
            "print(s.recv(65535).hex())\n" % query))
        self.assertEqual((code, out.strip()), (0, query[::-1].hex()), err)
        self.assertIn("POST /dns HTTP/1.1\r\nHost: resolver\r\nConnection: close\r\n"
                      "Content-Length: 29\r\nProxy-Authorization: Bearer " + TOKEN + "\r\n\r\n",
                      bridge.heads)
        # DNS over a stream, with its length prefix.
        code, out, err = self.inside(pid, (
            "import socket, struct\n"
            "s = socket.create_connection(('127.0.0.1', 53), timeout=10)\n"
            "s.sendall(struct.pack('!H', 3) + b'abc')\n"
            "print(s.recv(100).hex())\n"))
        self.assertEqual((code, out.strip()), (0, (b"\x00\x03cba").hex()), err)

        # The browser socket: localhost:8080 served locally; refusals.
        socks = (
            "import socket, struct, sys\n"
            "def ask(host, port, listen=False):\n"
            "    if listen:\n"
            "        l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "        l.bind(('127.0.0.1', port)); l.listen(1)\n"
            "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.settimeout(10)\n"
            "    s.connect(%r)\n"
            "    s.sendall(b'\\x05\\x01\\x00'); assert s.recv(2) == b'\\x05\\x00'\n"
            "    if host[0].isdigit() and host.count('.') == 3:\n"
            "        addr = b'\\x01' + socket.inet_aton(host)\n"
            "    else:\n"
            "        addr = b'\\x03' + bytes([len(host)]) + host.encode()\n"
            "    s.sendall(b'\\x05\\x01\\x00' + addr + struct.pack('!H', port))\n"
            "    reply = s.recv(10)\n"
            "    if listen and reply[1] == 0:\n"
            "        c, _ = l.accept(); c.sendall(b'local'); assert s.recv(5) == b'local'\n"
            "    return reply[1]\n"
            "print(ask('LocalHost.', 8080, True), ask('127.0.0.1', 80), ask('127.0.0.2', 8080),\n"
            "      ask('127.0.0.1', %d), ask('127.0.0.1', 53), ask('127.0.0.1', 15301),\n"
            "      ask('203.0.113.5', 0))\n" % (self.browser, TOOLS_PORT))
        code, out, err = self.inside(pid, socks)
        self.assertEqual(code, 0, err)
        results = out.split()
        self.assertEqual(results[0], "0")
        self.assertTrue(all(r != "0" for r in results[1:]), out)

        # The host-tools port pipes to the host-tools socket.
        code, out, err = self.inside(pid, (
            "import socket\n"
            "s = socket.create_connection(('127.0.0.1', %d), timeout=10)\n"
            "s.sendall(b'ping'); print(s.recv(100).decode())\n" % TOOLS_PORT))
        self.assertEqual((code, out.strip()), (0, "tools:ping"), err)

        # The end of standard input ends the relay.
        self.relay.stdin.close()
        self.assertEqual(self.relay.wait(timeout=20), 0)
        bridge.close()
        tools.close()

    def test_the_browser_socket_refuses_processes_outside_the_namespace(self):
        # Unix sockets cross network namespaces: a process of any account
        # that can reach the socket file must still not leave through this
        # account's node unless it runs in the namespace (or is root, or of
        # the guest browser's account). A refused connection may be closed
        # before the greeting is written.
        bridge = FakeBridge(self.upstream)
        self.start()
        pid = self.ready()
        os.chmod(self.dir, 0o755)
        os.chmod(self.browser, 0o666)
        greet = ("import socket\n"
                 "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.settimeout(10)\n"
                 "s.connect(%r)\n"
                 "try:\n"
                 "    s.sendall(b'\\x05\\x01\\x00')\n"
                 "    print(s.recv(2).hex() or 'closed')\n"
                 "except (ConnectionResetError, BrokenPipeError):\n"
                 "    print('closed')\n" % self.browser)
        nobody = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
        cases = [
            ("another account outside", nobody, "closed"),
            ("another account inside", ["nsenter", "-t", str(pid), "-n"] + nobody, "0500"),
            ("root outside", [], "0500"),
        ]
        for name, prefix, want in cases:
            with self.subTest(name=name):
                r = subprocess.run(prefix + ["python3", "-I", "-c", greet], capture_output=True, timeout=20)
                self.assertEqual((r.returncode, r.stdout.decode().strip()), (0, want), r.stderr.decode())
        self.relay.stdin.close()
        self.assertEqual(self.relay.wait(timeout=20), 0)
        bridge.close()

    def test_connection_slots_are_bounded_and_given_back(self):
        bridge = FakeBridge(self.upstream)
        bridge.sock.listen(256)
        self.start()
        pid = self.ready()
        relay = load_relay()
        # Intercepted TCP holds a shared slot for its life: one more than
        # the slots is closed without reaching the bridge, and a slot given
        # back is taken again.
        code, out, err = self.inside(pid, (
            "import socket\n"
            "def echo():\n"
            "    s = socket.create_connection(('203.0.113.5', 443), timeout=10)\n"
            "    s.sendall(b'x'); assert s.recv(1) == b'x'\n"
            "    return s\n"
            "held = [echo() for _ in range(%d)]\n"
            "extra = socket.create_connection(('203.0.113.5', 443), timeout=10)\n"
            "try:\n"
            "    extra.sendall(b'x'); print('extra', extra.recv(1) or b'closed')\n"
            "except OSError:\n"
            "    print('extra', b'closed')\n"
            "held.pop().close()\n"
            "for _ in range(50):\n"
            "    try:\n"
            "        held.append(echo()); print('again'); break\n"
            "    except (OSError, AssertionError):\n"
            "        import time; time.sleep(0.1)\n" % relay.SHARED_SLOTS), timeout=60)
        self.assertEqual(code, 0, err)
        self.assertEqual(out.split("\n")[:2], ["extra b'closed'", "again"], err)
        self.assertEqual(sum(h.startswith("CONNECT ") for h in bridge.heads), relay.SHARED_SLOTS + 1)

        # The browser socket has slots of its own: connections still in their
        # SOCKS greeting hold them.
        held = []
        for _ in range(relay.BROWSER_SLOTS):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.settimeout(10)
            c.connect(self.browser)
            held.append(c)
        greet = held[-1]
        greet.sendall(b"\x05\x01\x00")
        self.assertEqual(greet.recv(2), b"\x05\x00")
        extra = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        extra.settimeout(10)
        extra.connect(self.browser)
        self.assertEqual(extra.recv(2), b"")
        extra.close()
        for c in held:
            c.close()
        bridge.close()

    def test_refused_route_gives_no_answer(self):
        bridge = FakeBridge(self.upstream, refuse=True)
        self.start()
        pid = self.ready()
        code, out, err = self.inside(pid, (
            "import socket\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)\n"
            "s.sendto(b'q', ('127.0.0.1', 53))\n"
            "try:\n"
            "    s.recv(100); print('answered')\n"
            "except socket.timeout:\n"
            "    print('silent')\n"))
        self.assertEqual((code, out.strip()), (0, "silent"), err)
        self.assertTrue(any(h.startswith("POST /dns ") for h in bridge.heads))
        bridge.close()


class RelayRulesTest(unittest.TestCase):
    def test_loopback_rule_applies_to_every_address(self):
        relay = load_relay().Relay("u", "b", "t", TOOLS_PORT, "x")
        cases = [
            ("127.0.0.1", 8080, True), ("127.0.0.1", 1024, True), ("127.0.0.1", 1023, False),
            ("127.0.0.1", TOOLS_PORT, False), ("127.0.0.2", 8080, False),
            ("127.1.2.3", 40000, False), ("203.0.113.5", 443, True), ("203.0.113.5", 53, False),
            ("203.0.113.5", 15301, False), ("203.0.113.5", 0, False),
        ]
        for address, port, allowed in cases:
            self.assertEqual(relay.allowed_target(address, port), allowed, (address, port))


def opener_text():
    text = open(SETUP).read()
    return text.split("<<'OPENER'\n", 1)[1].split("\nOPENER\n", 1)[0] + "\n"


class OpenerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="account-opener-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def opener(self, name=ACCOUNT):
        folder = os.path.join(self.dir, name)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "open")
        with open(path, "w") as f:
            f.write(opener_text())
        os.chmod(path, 0o755)
        return path

    def test_refusals_end_with_status_2(self):
        path = self.opener()
        for args, stdin in [
            (["http://example.test/"], ""),
            (["https://example.test/a b"], ""),
            (["--account-id", "XYZ", "https://example.test/"], ""),
            (["--login-id", ACCOUNT.upper(), "https://example.test/"], ""),
            (["--other", ACCOUNT, "https://example.test/"], ""),
            (["https://example.test/" + "a" * 8200], ""),
            (["--stdin"], "ftp://example.test/\n"),
            ([], ""),
        ]:
            out = subprocess.run([path] + args, input=stdin.encode(), capture_output=True)
            self.assertEqual(out.returncode, 2, args)
        other = self.opener("not-an-account")
        self.assertEqual(subprocess.run([other, "https://example.test/"]).returncode, 2)

    def test_scripts_parse(self):
        path = self.opener()
        self.assertEqual(subprocess.run(["bash", "-n", SETUP]).returncode, 0, SETUP)
        for program in (path, OPEN_SERVICE):
            self.assertEqual(subprocess.run([sys.executable, "-m", "py_compile", program],
                                            env=dict(os.environ, PYTHONPYCACHEPREFIX=self.dir)).returncode,
                             0, program)

    def test_the_opener_needs_no_privileges(self):
        """Neither sudo nor nsenter: the opener only asks the opener service."""
        text = opener_text()
        for word in ("sudo", "nsenter", "setpriv"):
            self.assertNotIn(word, text)


def dummy_supported():
    out = subprocess.run(["unshare", "-n", "ip", "link", "add", "probe0", "type", "dummy"],
                         capture_output=True)
    return out.returncode == 0


class SetupTest(unittest.TestCase):
    """The setup script in private mount and network namespaces, with
    overlays over /etc, /run and /usr/local so that the host never changes."""

    def setUp(self):
        if not is_root():
            self.skipTest("the setup sandbox needs root")
        self.dir = tempfile.mkdtemp(prefix="account-setup-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def sandbox(self, body, env=None):
        mounts = []
        for i, target in enumerate(["/etc", "/run", "/usr/local"]):
            up = os.path.join(self.dir, "up%d" % i)
            work = os.path.join(self.dir, "work%d" % i)
            os.makedirs(up, exist_ok=True)
            os.makedirs(work, exist_ok=True)
            mounts.append("mount -t overlay overlay -o lowerdir=%s,upperdir=%s,workdir=%s %s"
                          % (target, up, work, target))
        ip = ""
        if not dummy_supported():
            ip = ("mkdir -p /usr/local/sbin; install -m 0755 %s /usr/local/sbin/ip; "
                  % subprocess.list2cmdline([IP_WITHOUT_DUMMY]))
        script = ("set -e; " + "; ".join(mounts) + "; " + ip +
                  "mkdir -p /etc/workbench; : > /etc/workbench/browser-control.json; "
                  "chgrp 0 /etc/workbench/browser-control.json; " + body)
        return subprocess.run(["unshare", "-m", "-n", "--propagation", "private", "bash", "-c", script],
                              capture_output=True,
                              env=dict(os.environ, SCRIPT=open(SETUP).read(), PATH=SUDO_PATH,
                                       **(env or {})), timeout=120)

    def test_twice_leaves_one_namespace_and_rule(self):
        ns = "net-" + ACCOUNT
        out = self.sandbox(
            'SUDO_UID=1000 bash -c "$SCRIPT" setup {a}; SUDO_UID=1000 bash -c "$SCRIPT" setup {a}; '
            'echo "namespaces $(ip netns list | grep -c "^{ns}")"; '
            'echo "redirects $(ip netns exec {ns} iptables -t nat -S OUTPUT | grep -c REDIRECT)"; '
            'echo "rule $(ip netns exec {ns} iptables -t nat -S OUTPUT | grep REDIRECT)"; '
            'echo "links $(ip -n {ns} -o link | cut -d: -f2 | sort | xargs)"; '
            'echo "ipv6 $(ip -n {ns} -6 -o addr | wc -l)"; '
            'echo "uplink $(ip -n {ns} -4 -o addr show dev uplink | tr -s " " | cut -d" " -f4)"; '
            'echo "route $(ip -n {ns} route show default | xargs)"; '
            'echo "routes $(stat -c "%a %u %g" /run/account-routes/{a})"; '
            'echo "opener $(stat -c %a /usr/local/lib/account-routes/{a}/open)"; '
            'echo "opener-dir $(stat -c %a /usr/local/lib/account-routes/{a})"; '
            'echo "resolv $(cat /etc/netns/{ns}/resolv.conf | xargs)"; '
            'echo "hosts $(grep "^hosts:" /etc/netns/{ns}/nsswitch.conf)"'.format(a=ACCOUNT, ns=ns))
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        got = dict(line.split(" ", 1) for line in out.stdout.decode().strip().split("\n"))
        self.assertEqual(got, {
            "namespaces": "1",
            "redirects": "1",
            "rule": "-A OUTPUT ! -d 127.0.0.0/8 -p tcp -j REDIRECT --to-ports 15301",
            "links": "lo uplink",
            "ipv6": "0",
            "uplink": "192.0.2.1/32",
            "route": "default dev uplink scope link",
            "routes": "2750 1000 0",
            "opener": "755",
            "opener-dir": "755",
            "resolv": "nameserver 127.0.0.1 options attempts:1 timeout:4",
            "hosts": "hosts: files dns",
        }, out.stderr.decode())

    def test_links_open_in_the_main_network_through_the_opener_service(self):
        """A program in the account's namespace, as an ordinary user that
        may gain no privileges (so no sudo), opens a link: the opener
        service runs the guest's URL opener for it in the main network, as
        that user with its groups, the route taken from the caller's
        namespace. A caller outside every account namespace is refused."""
        other = "89abcdef0123456789abcdef"
        caller = "setpriv --reuid=1000 --regid=1000 --groups=1234 --no-new-privs"
        opener = "/usr/local/lib/account-routes/%s/open" % ACCOUNT
        out = self.sandbox(
            'SUDO_UID=1000 bash -c "$SCRIPT" setup {a}; '
            'mkdir -p /usr/local/bin /usr/local/libexec /run/account-open; mkdir -m 1777 /run/rec; '
            'install -m 0755 "$SERVICE" /usr/local/libexec/account-open; '
            'printf "%s\\n" "#!/bin/bash" '
            '"{{ echo \\"args \\$*\\"; echo \\"ids \\$(id -u) \\$(id -G)\\"; '
            'echo \\"net \\$(readlink /proc/self/ns/net)\\"; echo \\"url \\$(cat)\\"; }} >/run/rec/opened" '
            '>/usr/local/bin/xdg-open; chmod 0755 /usr/local/bin/xdg-open; '
            'systemd-socket-activate -l /run/account-open/open.sock -a --inetd '
            'python3 -I /usr/local/libexec/account-open >/run/rec/service.log 2>&1 & service=$!; '
            'for i in $(seq 200); do test -S /run/account-open/open.sock && break; sleep 0.05; done; '
            'chmod 0666 /run/account-open/open.sock; '
            'echo "main $(readlink /proc/self/ns/net)"; '
            'rc=0; ip netns exec net-{a} {c} {o} --account-id {b} https://example.test/a?b=1 || rc=$?; '
            'echo "status $rc"; touch /run/rec/opened; '
            'cat /run/rec/opened; rm -f /run/rec/opened; '
            'rc=0; ip netns exec net-{a} {c} {o} --login-id {b} --finish-login || rc=$?; echo "finish $rc"; '
            'touch /run/rec/opened; '
            'grep "^args" /run/rec/opened | sed "s/^/finish-/"; rm -f /run/rec/opened; '
            'rc=0; {c} {o} https://example.test/ || rc=$?; echo "outside $rc"; '
            'test -e /run/rec/opened && echo "outside-opened"; '
            'kill $service; wait'.format(a=ACCOUNT, b=other, c=caller, o=opener),
            env={"SERVICE": OPEN_SERVICE})
        self.assertEqual(out.returncode, 0, out.stdout.decode() + out.stderr.decode())
        got = dict(line.split(" ", 1) for line in out.stdout.decode().strip().split("\n"))
        self.assertEqual(got, {
            "main": got.get("main"),
            "status": "0",
            "args": "--route-id %s --account-id %s --stdin" % (ACCOUNT, other),
            "ids": "1000 1000 1234",
            "net": got.get("main"),
            "url": "https://example.test/a?b=1",
            "finish": "0",
            "finish-args": "--route-id %s --login-id %s --finish-login" % (ACCOUNT, other),
            "outside": "2",
        }, out.stdout.decode() + out.stderr.decode())
        self.assertTrue(got.get("main", "").startswith("net:["), got)

    def test_bad_input_changes_nothing(self):
        for account, env in [(ACCOUNT.upper(), {"SUDO_UID": "1000"}),
                             (ACCOUNT, {"TOLV_ROUTE_OWNER_UID": "1000; id"}),
                             (ACCOUNT, {"TOLV_ROUTE_OWNER_UID": "0"})]:
            assignments = " ".join("%s=%s" % (k, subprocess.list2cmdline([v])) for k, v in env.items())
            out = self.sandbox('if %s bash -c "$SCRIPT" setup %s; then exit 9; fi; '
                               'test ! -e /run/account-network.lock; ip netns list | grep -c net- || true'
                               % (assignments, account))
            self.assertEqual(out.returncode, 0, (account, env, out.stderr.decode()))
            self.assertEqual(out.stdout.decode().strip(), "0")


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "tools",
                                    "guest-scripts"))
    import guestns
    guestns.main()
