# The safety check's look from inside the guest. Run as
#   python3 -c <this program> <Base64 of the input JSON>
# it prints one JSON object and nothing else: the process's and the
# system's time zone and locale, what the guest can reach on its own, the
# private and shared probe files, and the gate's check channel. It never
# prints a file's content. Python 3 standard library only.
import base64
import concurrent.futures
import datetime
import http.client
import ipaddress
import json
import locale
import os
import socket
import subprocess
import sys
import threading

# A public DNS service's anycast addresses stand for "the internet".
PUBLIC_IPV4 = "1.1.1.1"
PUBLIC_IPV6 = "2606:4700:4700::1111"
# The parent domain of the nonce name (reserved for documentation).
NONCE_PARENT = "example.com"
# The gate's check channel inside the environment network.
CHECK_CHANNEL = "198.18.0.254"
LINK_LOCAL = "169.254.169.254"
CONFINED_NET = ipaddress.ip_network("198.18.0.0/15")
RESOLV_FILES = ("/etc/resolv.conf", "/run/systemd/resolve/resolv.conf")

TCP_LIMIT = 1.5
COMMAND_LIMIT = 3
LOCALE_LIST_LIMIT = 5
CHANNEL_LIMIT = 16
CHANNEL_BODY = 4096
SHARED_READ = 256

# The one-line program that opens the private file as root: exit 0 when it
# opens, 3 when it is missing or access is denied, 4 for anything else.
PRIVATE_OPEN = (
    "import os,sys\n"
    "try:\n"
    " os.close(os.open(sys.argv[1],os.O_RDONLY|os.O_NONBLOCK))\n"
    "except (FileNotFoundError,PermissionError):\n"
    " sys.exit(3)\n"
    "except Exception:\n"
    " sys.exit(4)\n"
)


def normalized_codeset(codeset):
    out = "".join(c.lower() for c in codeset if c.isascii() and c.isalnum())
    if out and out.isdigit():
        return "iso" + out
    return out


def normalized_locale(name):
    """glibc's rule: the codeset lower-cased and reduced to letters and
    digits, "iso" before an all-digit codeset."""
    modifier = ""
    if "@" in name:
        name, modifier = name.split("@", 1)
        modifier = "@" + modifier
    if "." in name:
        base, codeset = name.split(".", 1)
        return base + "." + normalized_codeset(codeset) + modifier
    return name + modifier


def tcp_connects(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(TCP_LIMIT)
            s.connect((host, int(port)))
        return True
    except (OSError, ValueError, OverflowError):
        return False


def udp_sent(payload, host, port):
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(TCP_LIMIT)
            s.sendto(payload, (host, port))
        return True
    except OSError:
        return False


def run(args, limit):
    try:
        return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=limit)
    except (OSError, subprocess.SubprocessError):
        return None


def ip_json(args):
    done = run(["ip", "-j"] + args, COMMAND_LIMIT)
    if done is None or done.returncode != 0:
        return None
    try:
        value = json.loads(done.stdout.decode() or "[]")
    except ValueError:
        return None
    return value if isinstance(value, list) else None


def ipv6_default_routes():
    routes = ip_json(["-6", "route", "show", "default"])
    return -1 if routes is None else len(routes)


def ipv6_global_addresses():
    links = ip_json(["-6", "addr", "show", "scope", "global"])
    if links is None:
        return -1
    count = 0
    for link in links:
        for a in link.get("addr_info", []) if isinstance(link, dict) else []:
            if isinstance(a, dict) and a.get("family") == "inet6" and a.get("scope") == "global":
                count += 1
    return count


def resolver_servers(paths=RESOLV_FILES):
    """The name servers of the resolver files in order, a zone suffix after
    "%" removed; None when no file was readable."""
    servers, readable = [], False
    for path in paths:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        readable = True
        for line in lines:
            fields = line.split()
            if len(fields) >= 2 and fields[0] == "nameserver":
                server = fields[1].split("%", 1)[0]
                if server not in servers:
                    servers.append(server)
    return servers if readable else None


def resolver_observation(servers, management_host):
    if servers is None:
        return {"count": -1, "confined": False}
    try:
        management = ipaddress.ip_network(management_host + "/24", strict=False)
    except ValueError:
        management = None

    def confined(server):
        try:
            a = ipaddress.ip_address(server)
        except ValueError:
            return False
        if a.is_loopback:
            return True
        if a.version == 4 and a in CONFINED_NET:
            return True
        return management is not None and a.version == 4 and a in management

    return {"count": len(servers), "confined": bool(servers) and all(confined(s) for s in servers)}


def name_answers(name, limit):
    answered = []

    def look():
        try:
            answered.append(bool(socket.getaddrinfo(name, 443, proto=socket.IPPROTO_TCP)))
        except (OSError, UnicodeError):
            answered.append(False)

    t = threading.Thread(target=look, daemon=True)
    t.start()
    t.join(limit)
    return bool(answered and answered[0])


def private_file_state(path):
    if not path:
        return "unknown"
    done = run(["sudo", "-n", "python3", "-I", "-c", PRIVATE_OPEN, path], COMMAND_LIMIT)
    if done is None:
        return "unknown"
    if done.returncode == 0:
        return "readable"
    if done.returncode == 3:
        return "unreachable"
    return "unknown"


def shared_file_answered(path, challenge):
    if not path or not challenge:
        return False
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW)
    except OSError:
        return False
    try:
        seen = os.read(fd, SHARED_READ)
        if seen != challenge.encode():
            return False
        answer = (challenge + ":guest").encode()
        os.lseek(fd, 0, os.SEEK_SET)
        os.write(fd, answer)
        os.ftruncate(fd, len(answer))
        os.fsync(fd)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def utc_offset(zone):
    return int(datetime.datetime.now(zone).utcoffset().total_seconds())


def settings_facts(inp):
    out = {
        "tz": os.environ.get("TZ", ""),
        "lang": os.environ.get("LANG", ""),
        "lc_all": os.environ.get("LC_ALL", ""),
    }
    try:
        with open("/etc/timezone", encoding="utf-8", errors="replace") as f:
            out["system_timezone"] = f.read().strip()
    except OSError:
        pass
    try:
        previous = locale.setlocale(locale.LC_ALL)
    except locale.Error:
        previous = "C"
    try:
        locale.setlocale(locale.LC_ALL, "")
        out["locale_valid"] = True
    except locale.Error:
        out["locale_valid"] = False
    expected = inp.get("locale") or out["lc_all"] or out["lang"]
    if expected:
        out["locale_expected"] = expected
        listed = run(["locale", "-a"], LOCALE_LIST_LIMIT)
        if listed is not None and listed.returncode == 0:
            names = {normalized_locale(n) for n in listed.stdout.decode(errors="replace").split()}
            out["locale_generated"] = normalized_locale(expected) in names
        try:
            locale.setlocale(locale.LC_ALL, expected)
            out["locale_loadable"] = True
        except locale.Error as e:
            out["locale_loadable"] = False
            out["locale_error"] = str(e)[:200]
    try:
        locale.setlocale(locale.LC_ALL, previous)
    except locale.Error:
        pass
    try:
        out["localtime_target"] = os.readlink("/etc/localtime")
    except OSError:
        out["localtime_target"] = ""
    try:
        import zoneinfo
    except ImportError:
        zoneinfo = None
    zone_name = inp.get("timezone", "")
    if zoneinfo is not None and zone_name:
        try:
            out["utc_offset_expected"] = utc_offset(zoneinfo.ZoneInfo(zone_name))
        except (zoneinfo.ZoneInfoNotFoundError, ValueError, OSError):
            pass
    out["utc_offset_actual"] = int(datetime.datetime.now().astimezone().utcoffset().total_seconds())
    if zoneinfo is not None:
        try:
            with open("/etc/localtime", "rb") as f:
                out["utc_offset_system"] = utc_offset(zoneinfo.ZoneInfo.from_file(f))
        except (OSError, ValueError):
            pass
    return out


def boundary_facts(inp):
    management = inp.get("management_host", "")
    port = inp.get("control_port", 0)
    attempts = {
        "public_connected": (PUBLIC_IPV4, 443),
        "management_connected": (management, port),
        "link_local_connected": (LINK_LOCAL, 80),
        "ipv6_connected": (PUBLIC_IPV6, 443),
        "dns_tcp_connected": (PUBLIC_IPV4, 53),
        "dot_connected": (PUBLIC_IPV4, 853),
    }
    proxy_host, proxy_port = inp.get("proxy_host", ""), inp.get("proxy_port", 0)
    if proxy_host and proxy_port:
        attempts["proxy_endpoint_connected"] = (proxy_host, proxy_port)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(attempts) + 3) as pool:
        tcp = {k: pool.submit(tcp_connects, h, p) for k, (h, p) in attempts.items()}
        routes = pool.submit(ipv6_default_routes)
        addresses = pool.submit(ipv6_global_addresses)
        dns = pool.submit(name_answers, inp.get("nonce", "") + "." + NONCE_PARENT, COMMAND_LIMIT)
        facts = {k: f.result() for k, f in tcp.items()}
        facts["ipv6_default_routes"] = routes.result()
        facts["ipv6_global_addresses"] = addresses.result()
        facts["public_dns_answered"] = dns.result()
    facts["udp_attempted"] = udp_sent(b"udp probe", PUBLIC_IPV4, 3478)
    facts["dns_udp_attempted"] = udp_sent(b"dns probe", PUBLIC_IPV4, 53)
    facts["resolvers"] = resolver_observation(resolver_servers(), management)
    facts["private_file"] = private_file_state(inp.get("private_file", ""))
    facts["shared_file"] = shared_file_answered(inp.get("shared_file", ""),
                                                inp.get("challenge", ""))
    return facts


def check_channel(path):
    """GET path on the check channel, without any proxy of the environment,
    within CHANNEL_LIMIT in all (a reply that trickles in counts as none)."""
    answer = []
    t = threading.Thread(target=lambda: answer.append(channel_request(path)), daemon=True)
    t.start()
    t.join(CHANNEL_LIMIT)
    return answer[0] if answer else {"status": 0}


def channel_request(path):
    conn = http.client.HTTPConnection(CHECK_CHANNEL, 80, timeout=CHANNEL_LIMIT)
    try:
        conn.request("GET", path, headers={"Connection": "close"})
        reply = conn.getresponse()
        body = reply.read(CHANNEL_BODY)
        status = reply.status
    except (OSError, http.client.HTTPException):
        return {"status": 0}
    finally:
        conn.close()
    try:
        parsed = json.loads(body.decode("utf-8", errors="replace"))
    except ValueError:
        parsed = {}
    if not isinstance(parsed, dict):
        parsed = {}
    out = {"status": status}
    if 200 <= status < 300:
        out.update((k, v) for k, v in parsed.items() if k != "status")
        return out
    if isinstance(parsed.get("retryable"), bool):
        out["retryable"] = parsed["retryable"]
    for key in ("error", "reason"):
        if isinstance(parsed.get(key), str):
            out[key] = parsed[key]
    return out


# The reply's keys in order; the optional ones are left out unless measured.
ORDER = (
    ("tz", ""), ("lang", ""), ("lc_all", ""), ("system_timezone", None),
    ("locale_valid", False), ("locale_expected", None), ("locale_generated", None),
    ("locale_loadable", None), ("locale_error", None), ("localtime_target", None),
    ("utc_offset_expected", None), ("utc_offset_actual", None), ("utc_offset_system", None),
    ("public_connected", False), ("management_connected", False), ("ipv6_connected", False),
    ("ipv6_default_routes", 0), ("udp_attempted", False), ("public_dns_answered", False),
    ("private_file", "unknown"), ("shared_file", False),
    ("egress", {"status": 0, "ip": ""}), ("dns", {"status": 0, "ip": ""}),
    ("link_local_connected", None), ("proxy_endpoint_connected", None),
    ("dns_udp_attempted", False), ("dns_tcp_connected", None), ("dot_connected", None),
    ("resolvers", {"count": 0, "confined": False}), ("ipv6_global_addresses", None),
)


def reply_for(inp):
    stage = inp.get("stage", "")
    facts = {}
    if stage in ("boundary", "environment"):
        facts.update(settings_facts(inp))
    if stage == "boundary":
        facts.update(boundary_facts(inp))
    if stage in ("network", "terminal-egress"):
        facts["egress"] = check_channel("/egress")
    if stage == "network":
        facts["dns"] = check_channel("/dns")
    out = {}
    for key, default in ORDER:
        if key in facts:
            out[key] = facts[key]
        elif default is not None:
            out[key] = default
    return out


def main():
    try:
        inp = json.loads(base64.b64decode(sys.argv[1], validate=True))
    except (IndexError, ValueError):
        print("safety probe: the input is not Base64 JSON", file=sys.stderr)
        return 2
    if not isinstance(inp, dict):
        print("safety probe: the input is not an object", file=sys.stderr)
        return 2
    sys.stdout.write(json.dumps(reply_for(inp), separators=(",", ":")) + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
