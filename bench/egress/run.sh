#!/usr/bin/env bash
# The egress dialer against a plain client through the same real SOCKS5
# proxy (danted on loopback), in interleaved rounds:
#   - bulk throughput: tolv-netprobe egress-dial downloading BENCH_MIB from a
#     loopback HTTP server, against curl --socks5-hostname downloading the
#     same file;
#   - connection set-up: sequential runs of tolv-netprobe exit-ip (dial,
#     SOCKS5, TLS handshake and one GET whose answer is the address) against
#     sequential curl HTTPS GETs of the same echo service through the same
#     proxy; the ratio is also the exit probe's overhead over one bare HTTPS
#     GET, since a probe whose primary answers is one query.
# Both sides pay for the proxy and for starting a process per request.
#
#   bench/egress/run.sh [tolv-netprobe]
#
# Environment: BENCH_ROUNDS (default 3), BENCH_MIB (default 256),
# BENCH_SETUPS (set-ups per side and round, default 50).
# Everything runs in a temporary directory that is removed on the way out;
# every wait is bounded.
set -euo pipefail

probe=${1:-build/bench/tests/tools/netprobe/tolv-netprobe}
rounds=${BENCH_ROUNDS:-3}
mib=${BENCH_MIB:-256}
setups=${BENCH_SETUPS:-50}
for tool in danted curl python3 openssl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -x "$probe" ] || { echo "run.sh: $probe is not built" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "run.sh: nothing listens on port $1" >&2
  return 1
}
now() { date +%s.%N; }

# The bulk file and its server.
truncate -s "$((mib << 20))" "$work/big"
http_port=$(free_port)
(cd "$work" && exec python3 -m http.server --bind 127.0.0.1 "$http_port" >/dev/null 2>&1) &
pids+=($!)

# The echo service over TLS with a throw-away certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
tls_port=$(free_port)
cat >"$work/echo.py" <<PY
import http.server, ssl
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = b"198.51.100.7\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", $tls_port), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain("$work/cert.pem", "$work/key.pem")
s.socket = c.wrap_socket(s.socket, server_side=True)
s.serve_forever()
PY
python3 "$work/echo.py" &
pids+=($!)

# danted on a free port.
socks_port=$(free_port)
{
  echo "logoutput: /dev/null"
  echo "internal: 127.0.0.1 port = $socks_port"
  echo "external: 127.0.0.1"
  echo "clientmethod: none"
  echo "socksmethod: none"
  if [ "$(id -u)" -eq 0 ]; then echo "user.privileged: root"; echo "user.unprivileged: nobody"; fi
  echo "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }"
  echo "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }"
} >"$work/danted.conf"
danted -f "$work/danted.conf" -p "$work/danted.pid" -N 2 &
pids+=($!)
wait_port "$http_port"; wait_port "$tls_port"; wait_port "$socks_port"

cat >"$work/config.json" <<JSON
{"proxy_url":"socks5h://127.0.0.1:$socks_port","dns_url":"https://1.1.1.1/dns-query","timezone":"Etc/UTC","locale":"en_US.UTF-8","browser_language":"en-US"}
JSON
services=""
for i in 1 2 3 4 5 6; do
  [ -n "$services" ] && services+=","
  services+="{\"id\":\"s$i\",\"name\":\"S$i\",\"endpoint\":\"https://127.0.0.1:$tls_port/p$i\",\"trace\":false}"
done
echo "{\"exit_services\":[$services],\"connectivity_check\":\"\"}" >"$work/endpoints.json"
request_hex=$(printf 'GET /big HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' | od -An -tx1 | tr -d ' \n')

bulk_ours() {
  local t0 t1
  t0=$(now)
  "$probe" egress-dial --config "$work/config.json" --send-hex "$request_hex" \
    "127.0.0.1:$http_port" >"$work/out" || return 1
  t1=$(now)
  [ "$(stat -c %s "$work/out")" -gt "$((mib << 20))" ] || { echo "short download" >&2; return 1; }
  echo "$t0 $t1"
}
bulk_curl() {
  local t0 t1
  t0=$(now)
  curl -sf --max-time 120 --socks5-hostname "127.0.0.1:$socks_port" \
    "http://127.0.0.1:$http_port/big" -o "$work/out"
  t1=$(now)
  echo "$t0 $t1"
}
setup_ours() {
  local t0 t1
  t0=$(now)
  for _ in $(seq "$setups"); do
    "$probe" --ca "$work/cert.pem" --endpoints "$work/endpoints.json" exit-ip \
      --config "$work/config.json" >/dev/null
  done
  t1=$(now)
  echo "$t0 $t1"
}
setup_curl() {
  local t0 t1
  t0=$(now)
  for _ in $(seq "$setups"); do
    curl -sf --max-time 10 --cacert "$work/cert.pem" --socks5-hostname "127.0.0.1:$socks_port" \
      "https://127.0.0.1:$tls_port/p1" >/dev/null
  done
  t1=$(now)
  echo "$t0 $t1"
}
span() { python3 -c "import sys; a,b=map(float,sys.argv[1:]); print(b-a)" $1; }

printf '%-8s %14s %14s %8s %14s %14s %8s\n' round "ours MiB/s" "curl MiB/s" ratio "ours setup/s" "curl setup/s" ratio
sum_bulk=0; sum_setup=0
for r in $(seq "$rounds"); do
  tb_o=$(span "$(bulk_ours)"); tb_c=$(span "$(bulk_curl)")
  ts_o=$(span "$(setup_ours)"); ts_c=$(span "$(setup_curl)")
  python3 - "$r" "$mib" "$setups" "$tb_o" "$tb_c" "$ts_o" "$ts_c" <<'PY'
import sys
r, mib, n, bo, bc, so, sc = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), *map(float, sys.argv[4:])
print(f"{r:<8} {mib/bo:14.1f} {mib/bc:14.1f} {bc/bo:8.2f} {n/so:14.1f} {n/sc:14.1f} {sc/so:8.2f}")
PY
done
echo "ratio: ours / curl (higher is better for ours); the set-up ratio's inverse is the exit probe's time over one bare HTTPS GET."
