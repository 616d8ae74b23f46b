#!/usr/bin/env bash
# The remote workbench over a real SSH connection, against OpenSSH's own
# forward to the same service:
#   - download throughput of GET /api/test/download through `tolv-client
#     serve` (browser -> gateway -> our SSH client -> sshd -> service) versus
#     the same download through `ssh -L` (curl -> ssh -> sshd -> service), in
#     interleaved rounds; `ssh -L` runs twice, with OpenSSH's default cipher
#     choice and with aes128-gcm (the cipher our client prefers);
#   - the time of a small forwarded request (GET /api/status, sequential on
#     one kept-alive connection) both ways: median and p99, and what the
#     gateway adds.
# The remote host is the test fixtures' throw-away sshd on loopback (run by
# the helper remote_rig) and the remote service is the stand-in service of
# tests/fixtures/remote_service; both are built by the bench build.
#
#   bench/remote/run.sh [tolv-client] [remote_rig] [remote-service-fixture]
#
# Environment: BENCH_ROUNDS (default 5), BENCH_DOWNLOAD_MIB (default 256),
# BENCH_REQUESTS (small requests per side, default 2000).
# Everything runs in a temporary directory that is removed on the way out;
# every wait is bounded.
set -euo pipefail

client=${1:-build/bench/cmd/tolv-client/tolv-client}
rig=${2:-build/bench/bench/remote/remote_rig}
fixture=${3:-build/bench/bench/remote_service/remote-service-fixture}
rounds=${BENCH_ROUNDS:-5}
mib=${BENCH_DOWNLOAD_MIB:-256}
requests=${BENCH_REQUESTS:-2000}
bytes=$((mib << 20))

for f in "$client" "$rig" "$fixture"; do
  if [ ! -x "$f" ]; then
    echo "remote bench: $f is missing (make bench builds it)" >&2
    exit 1
  fi
done
for tool in curl ssh ssh-keygen; do
  if ! command -v "$tool" >/dev/null; then
    echo "remote bench: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
client=$(abs "$client")
rig=$(abs "$rig")
fixture=$(abs "$fixture")

work=$(mktemp -d "${TMPDIR:-/tmp}/tolv-remote-bench-XXXXXX")
chmod 0700 "$work"
pids=()
cleanup() {
  local p
  # The remote service started by the connection, then everything started
  # here, newest first.
  if [ -s "$work/remote/control.json" ]; then
    [[ $(<"$work/remote/control.json") =~ \"pid\":\ *([0-9]+) ]] &&
      kill -TERM "${BASH_REMATCH[1]}" 2>/dev/null || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    if kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A number or text field of a one-line JSON object in a file.
json_num() { [[ $(<"$1") =~ \"$2\":\ *([0-9]+) ]] && echo "${BASH_REMATCH[1]}"; }
json_str() { [[ $(<"$1") =~ \"$2\":\ *\"([^\"]*)\" ]] && echo "${BASH_REMATCH[1]}"; }
wait_for() { # seconds, command...
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    if ((SECONDS >= until)); then return 1; fi
    sleep 0.05
  done
}

# --- the remote host ---------------------------------------------------------
"$rig" "$work/rig.json" &
pids+=($!)
wait_for 60 test -s "$work/rig.json" || {
  echo "remote bench: sshd did not start" >&2
  exit 1
}
ssh_port=$(json_num "$work/rig.json" port)
ssh_user=$(json_str "$work/rig.json" user)
[[ $(<"$work/rig.json") =~ \"free_ports\":\[([0-9]+),([0-9]+)\] ]]
fwd_default=${BASH_REMATCH[1]}
fwd_gcm=${BASH_REMATCH[2]}
mkdir -m 0700 "$work/keys"
cp "$(json_str "$work/rig.json" user_key)" "$work/keys/id"
chmod 0600 "$work/keys/id"
host_pub=$(json_str "$work/rig.json" host_key_pub)
read -r _ pin _ < <(ssh-keygen -l -E sha256 -f "$host_pub")
echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1-2 "$host_pub")" >"$work/known_hosts"

# --- the local service and a saved, connected host ---------------------------
mkdir -m 0700 "$work/home"
cfg="$work/cfg"
env -i "HOME=$work/home" "TOLV_CONFIG=$cfg/config.json" LANG=C PATH=/usr/bin:/bin \
  "$client" serve >"$work/serve.log" 2>&1 &
pids+=($!)
healthy() {
  [ -s "$cfg/control.json" ] || return 1
  sport=$(json_num "$cfg/control.json" port) || return 1
  curl -sf -o /dev/null -H "Host: localhost:$sport" "http://127.0.0.1:$sport/healthz"
}
wait_for 60 healthy || {
  echo "remote bench: tolv-client serve did not start" >&2
  cat "$work/serve.log" >&2
  exit 1
}
origin="http://localhost:$sport"
base="http://127.0.0.1:$sport"
token=$(json_str "$cfg/control.json" token)
# The service's own page: launch, then redeem the ticket for the cookie.
post() { # path, body, extra curl arguments...
  local path=$1 body=$2
  shift 2
  curl -sS -H "Host: localhost:$sport" -H "Origin: $origin" -H 'Content-Type: application/json' \
    --data-binary "$body" "$@" "$base$path"
}
launch=$(post /api/launch "{\"token\":\"$token\"}")
[[ $launch =~ \#([^\"]+)\" ]] || {
  echo "remote bench: launch failed: $launch" >&2
  exit 1
}
cookie=$(post /api/session "{\"token\":\"${BASH_REMATCH[1]}\"}" -o /dev/null -D - |
  sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
[ -n "$cookie" ] || {
  echo "remote bench: no session cookie" >&2
  exit 1
}
profile=$(
  cat <<EOF
{"name":"bench","host":"127.0.0.1","port":$ssh_port,"user":"$ssh_user",
 "auth":{"kind":"key_file","identity_file":"$work/keys/id"},
 "host_key":{"algorithm":"ssh-ed25519","fingerprint":"$pin"},
 "executable":"$fixture","config_path":"$work/remote/config.json"}
EOF
)
saved=$(post /api/client/hosts "$profile" -H "Cookie: $cookie")
[[ $saved =~ \"id\":\"([^\"]+)\" ]] || {
  echo "remote bench: saving the host failed: $saved" >&2
  exit 1
}
started=$(post /api/client/connect "{\"host_id\":\"${BASH_REMATCH[1]}\"}" -H "Cookie: $cookie")
[[ $started =~ \"connection_id\":\"([^\"]+)\" ]] || {
  echo "remote bench: connect failed: $started" >&2
  exit 1
}
connection=${BASH_REMATCH[1]}
context() { curl -sS -H "Host: localhost:$sport" -H "Cookie: $cookie" "$base/api/client/context"; }
settled() { [[ $(context) != *'"state":"connecting"'* ]]; }
wait_for 60 settled || true
ctx=$(context)
if [[ $ctx != *'"state":"connected"'* ]]; then
  echo "remote bench: the connection did not come up: $ctx" >&2
  exit 1
fi
gw_headers=(-H "Host: localhost:$sport" -H "Cookie: $cookie" -H "X-Tolv-Connection: $connection")

# --- OpenSSH's forwards to the same service ----------------------------------
service_port=$(json_num "$work/remote/control.json" port)
forward() { # local port, extra ssh arguments...
  local port=$1
  shift
  ssh -N -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o ExitOnForwardFailure=yes \
    -o StrictHostKeyChecking=yes -o "UserKnownHostsFile=$work/known_hosts" -o LogLevel=ERROR \
    -i "$work/keys/id" -p "$ssh_port" "$@" \
    -L "127.0.0.1:$port:127.0.0.1:$service_port" "$ssh_user@127.0.0.1" &
  pids+=($!)
}
forward "$fwd_default"
forward "$fwd_gcm" -c aes128-gcm@openssh.com
listening() { curl -s -o /dev/null "http://127.0.0.1:$1/"; }
wait_for 30 listening "$fwd_default" && wait_for 30 listening "$fwd_gcm" || {
  echo "remote bench: ssh -L did not come up" >&2
  exit 1
}
# The service's own session, redeemed through the forward.
ticket_json=$(env -i "HOME=$work/home" "TOLV_CONFIG=$work/remote/config.json" \
  TOLV_FIXTURE_NO_AUTOSTART=1 "$fixture" server-entry --json)
[[ $ticket_json =~ \"ticket\":\"([^\"]+)\" ]]
direct_cookie=$(curl -sS -o /dev/null -D - -H 'Content-Type: application/json' \
  --data-binary "{\"token\":\"${BASH_REMATCH[1]}\"}" "http://127.0.0.1:$fwd_default/api/session" |
  sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
unset ticket_json
[ -n "$direct_cookie" ] || {
  echo "remote bench: the service gave no session through ssh -L" >&2
  exit 1
}
direct_headers=(-H "Cookie: $direct_cookie")

# --- throughput ----------------------------------------------------------------
# One download; prints its speed in bytes per second, after checking that it
# was whole.
download() { # url, curl arguments...
  local url=$1 out code size speed
  shift
  out=$(curl -sS -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$@" "$url")
  read -r code size speed <<<"$out"
  if [ "$code" != 200 ] || [ "$size" != "$bytes" ]; then
    echo "remote bench: download from $url gave $code with $size bytes" >&2
    exit 1
  fi
  echo "${speed%.*}"
}
median() { sort -n | awk '{v[NR]=$1} END {printf "%.0f\n", (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
pct() { sort -n | awk -v p="$1" '{v[NR]=$1} END {i=int(NR*p/100+0.999999); if (i<1) i=1; print v[i]}'; }

path="/api/test/download?bytes=$bytes"
gw=() sshd_default=() sshd_gcm=()
for ((r = 1; r <= rounds; r++)); do
  gw+=("$(download "$base$path" "${gw_headers[@]}")")
  sshd_default+=("$(download "http://127.0.0.1:$fwd_default$path" "${direct_headers[@]}")")
  sshd_gcm+=("$(download "http://127.0.0.1:$fwd_gcm$path" "${direct_headers[@]}")")
done
m_gw=$(printf '%s\n' "${gw[@]}" | median)
m_def=$(printf '%s\n' "${sshd_default[@]}" | median)
m_gcm=$(printf '%s\n' "${sshd_gcm[@]}" | median)
mibs() { awk -v b="$1" 'BEGIN {printf "%.1f MiB/s", b/1048576}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2fx", a/b}'; }
echo "remote bench: $mib MiB download, $rounds interleaved rounds (medians)"
printf '  %-36s %s\n' "gateway (tolv-client serve)" "$(mibs "$m_gw")"
printf '  %-36s %s   gateway/ssh -L %s\n' "ssh -L (OpenSSH default cipher)" "$(mibs "$m_def")" \
  "$(ratio "$m_gw" "$m_def")"
printf '  %-36s %s   gateway/ssh -L %s\n' "ssh -L (aes128-gcm)" "$(mibs "$m_gcm")" \
  "$(ratio "$m_gw" "$m_gcm")"
echo "  goal: gateway >= 1.0x of ssh -L"

# --- latency of a small forwarded request ------------------------------------
# Sequential GETs on one kept-alive connection; one curl run prints the time
# of each transfer in seconds. The first transfer of a run (which connects)
# is dropped.
timings() { # count, url, curl arguments...
  local count=$1 url=$2
  shift 2
  local config="$work/urls"
  : >"$config"
  for ((i = 0; i <= count; i++)); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >>"$config"; done
  curl -sS --fail -K "$config" -w '%{time_total}\n' "$@" | tail -n +2
}
block=$(((requests + rounds - 1) / rounds))
: >"$work/lat_gw"
: >"$work/lat_ssh"
for ((r = 1; r <= rounds; r++)); do
  timings "$block" "$base/api/status" "${gw_headers[@]}" >>"$work/lat_gw"
  timings "$block" "http://127.0.0.1:$fwd_gcm/api/status" "${direct_headers[@]}" >>"$work/lat_ssh"
done
us() { awk '{printf "%.0f\n", $1 * 1e6}'; }
gw_med=$(us <"$work/lat_gw" | median)
gw_p99=$(us <"$work/lat_gw" | pct 99)
ssh_med=$(us <"$work/lat_ssh" | median)
ssh_p99=$(us <"$work/lat_ssh" | pct 99)
echo "remote bench: GET /api/status, $(wc -l <"$work/lat_gw") sequential requests per side"
printf '  %-36s median %6d us   p99 %6d us\n' "gateway (tolv-client serve)" "$gw_med" "$gw_p99"
printf '  %-36s median %6d us   p99 %6d us\n' "ssh -L (aes128-gcm), same service" "$ssh_med" "$ssh_p99"
printf '  %-36s median %6d us   p99 %6d us\n' "added by the gateway" "$((gw_med - ssh_med))" \
  "$((gw_p99 - ssh_p99))"
echo "  goal: < 1000 us added at the median"
