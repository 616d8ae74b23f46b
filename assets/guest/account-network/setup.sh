#!/bin/bash
# Makes (or refreshes) the network namespace of one account, as root: the
# namespace net-<account> with loopback and a dummy "uplink" that swallows
# whatever is not intercepted, IPv6 off, all TCP leaving loopback redirected
# to the relay's port 15301, its resolver files, the route folder of the
# guest browser and the URL opener. Argument: the account id (24 lower-case
# hex). The route folder's owner is TOLV_ROUTE_OWNER_UID when set, else the
# SUDO_UID of the sudo call.
set -euo pipefail
umask 022

account="${1:-}"
if [[ ! "$account" =~ ^[0-9a-f]{24}$ ]]; then
  echo "invalid account id" >&2
  exit 2
fi
ns="net-$account"

# The route owner, checked before anything changes: a decimal uid, and root
# only when the caller of sudo is root itself.
if [ -n "${TOLV_ROUTE_OWNER_UID:-}" ]; then
  owner="$TOLV_ROUTE_OWNER_UID"
  owner_from="environment"
elif [ -n "${SUDO_UID:-}" ]; then
  owner="$SUDO_UID"
  owner_from="sudo"
else
  echo "no route owner" >&2
  exit 2
fi
if [[ ! "$owner" =~ ^[0-9]{1,10}$ ]]; then
  echo "route owner is not a uid" >&2
  exit 2
fi
owner=$((10#$owner))
if [ "$owner" -eq 0 ] && [ "$owner_from" != sudo ]; then
  echo "route owner may not be root" >&2
  exit 2
fi
browser_group="$(stat -c %g /etc/workbench/browser-control.json)"

exec 9>/run/account-network.lock
if ! flock -w 20 9; then
  echo "account network lock not obtained" >&2
  exit 3
fi

if [ ! -e "/run/netns/$ns" ]; then
  ip netns add "$ns"
  trap 'ip netns delete "$ns" >/dev/null 2>&1 || true' ERR
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_unprivileged_port_start=0
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.lo.disable_ipv6=1
  ip -n "$ns" link add uplink type dummy
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.uplink.disable_ipv6=1
  ip -n "$ns" addr add 192.0.2.1/32 dev uplink
  ip -n "$ns" link set uplink up
  ip -n "$ns" route add default dev uplink
  ip netns exec "$ns" iptables -t nat -A OUTPUT -p tcp ! -d 127.0.0.0/8 -j REDIRECT --to-ports 15301
  trap - ERR
fi

install -d -m 0755 "/etc/netns/$ns"
printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:4\n' >"/etc/netns/$ns/resolv.conf.new"
mv -f "/etc/netns/$ns/resolv.conf.new" "/etc/netns/$ns/resolv.conf"
if [ -f /etc/nsswitch.conf ] && grep -q '^hosts:' /etc/nsswitch.conf; then
  sed -E 's/^hosts:.*$/hosts: files dns/' /etc/nsswitch.conf >"/etc/netns/$ns/nsswitch.conf.new"
else
  { [ -f /etc/nsswitch.conf ] && cat /etc/nsswitch.conf; echo 'hosts: files dns'; } >"/etc/netns/$ns/nsswitch.conf.new"
fi
chmod 0644 "/etc/netns/$ns/nsswitch.conf.new" "/etc/netns/$ns/resolv.conf"
mv -f "/etc/netns/$ns/nsswitch.conf.new" "/etc/netns/$ns/nsswitch.conf"

install -d -m 0755 /run/account-routes
install -d -m 2750 -o "$owner" -g "$browser_group" "/run/account-routes/$account"
chown "$owner:$browser_group" "/run/account-routes/$account"
chmod 2750 "/run/account-routes/$account"

install -d -m 0755 /usr/local/lib/account-routes "/usr/local/lib/account-routes/$account"
chmod 0755 "/usr/local/lib/account-routes/$account"
opener="/usr/local/lib/account-routes/$account/open"
cat >"$opener.new" <<'OPENER'
#!/usr/bin/python3 -I
"""Opens a web page of a program inside an account's network namespace in
the guest's main network. The request goes to the guest's account opener
service, which knows the account by the caller's namespace and runs the
guest's URL opener as the caller there; nothing here needs privileges."""
import json
import os
import re
import socket
import sys

ID = re.compile(r"[0-9a-f]{24}\Z")
SERVICE = "/run/account-open/open.sock"


def main(args):
    route = os.path.basename(os.path.dirname(os.path.realpath(__file__)))
    if not ID.match(route):
        return 2
    request = {"account": "", "login": "", "finish": False, "url": ""}
    while len(args) >= 3:
        if args[0] not in ("--account-id", "--login-id") or not ID.match(args[1]):
            return 2
        request[args[0][2:-3]] = args[1]
        args = args[2:]
    if not args:
        return 2
    if args[0] == "--finish-login":
        request["finish"] = True
    else:
        if args[0] == "--stdin":
            try:
                url = sys.stdin.buffer.read(8193).decode("utf-8")
            except UnicodeDecodeError:
                return 2
            if url.endswith("\n"):
                url = url[:-1]
        else:
            url = args[0]
        if not url.startswith("https://") or any(c.isspace() for c in url) or len(url) > 8192:
            return 2
        request["url"] = url
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(45)
            s.connect(SERVICE)
            s.sendall(json.dumps(request).encode() + b"\n")
            reply = b""
            while b"\n" not in reply and len(reply) < 16:
                piece = s.recv(16)
                if not piece:
                    break
                reply += piece
    except OSError:
        return 1
    try:
        status = int(reply.split(b"\n", 1)[0])
    except ValueError:
        return 1
    return status if 0 <= status <= 255 else 1


sys.exit(main(sys.argv[1:]))
OPENER
chmod 0755 "$opener.new"
mv -f "$opener.new" "$opener"
