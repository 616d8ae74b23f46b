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
#!/bin/bash
# Opens a web page of a program inside an account's network namespace in the
# guest's main network, through the guest's URL opener, as the calling user.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd -P)"
route="$(basename "$here")"
if [[ ! "$route" =~ ^[0-9a-f]{24}$ ]]; then
  exit 2
fi
args=(--route-id "$route")
while [ "$#" -ge 3 ]; do
  case "$1" in
    --account-id | --login-id)
      if [[ ! "$2" =~ ^[0-9a-f]{24}$ ]]; then
        exit 2
      fi
      args+=("$1" "$2")
      shift 2
      ;;
    *) exit 2 ;;
  esac
done
if [ "$#" -lt 1 ]; then
  exit 2
fi
groups="$(id -G | tr ' ' ',')"
run=(sudo -n nsenter --target 1 --net -- setpriv --reuid="$(id -u)" --regid="$(id -g)"
  --groups="$groups" /usr/local/bin/xdg-open "${args[@]}")
if [ "$1" = "--finish-login" ]; then
  exec "${run[@]}" --finish-login
fi
if [ "$1" = "--stdin" ]; then
  url="$(head -c 8193)"
  url="${url%$'\n'}"
else
  url="$1"
fi
if [[ "$url" != https://* ]] || [[ "$url" =~ [[:space:]] ]] || [ "${#url}" -gt 8192 ]; then
  exit 2
fi
printf '%s' "$url" | "${run[@]}" --stdin
OPENER
chmod 0755 "$opener.new"
mv -f "$opener.new" "$opener"
