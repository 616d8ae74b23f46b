# Helpers of the benchmark scripts that drive `tolv-client serve` on
# loopback with bash's /dev/tcp. Source it; it only defines functions.

# One HTTP/1.1 request; prints the whole reply.
# Arguments: port, method, path, extra header lines ("Name: value\r\n"...), body.
http() {
  local port=$1 method=$2 path=$3 headers=${4:-} body=${5:-}
  local fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf '%s %s HTTP/1.1\r\nHost: localhost:%s\r\n%bContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$method" "$path" "$port" "$headers" "${#body}" "$body" >&"$fd"
  timeout 10 cat <&"$fd" || true
  exec {fd}>&-
}

# True when GET /healthz on the port answers 200.
healthy() {
  local port=$1 fd line
  # A refused connection fails the redirection of exec, which ends a
  # non-interactive shell, so it is tried in a subshell first; the exec
  # itself carries no 2>/dev/null, which would silence the script's own
  # standard error from then on.
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || return 1
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET /healthz HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n' "$port" >&"$fd"
  IFS= read -r -t 5 line <&"$fd" || line=""
  exec {fd}>&-
  [[ $line == "HTTP/1.1 200"* ]]
}

# A field of a control record: record_field FILE NAME (a number or a string).
record_field() {
  [ -s "$1" ] || return 1
  local text
  text=$(<"$1")
  if [[ $text =~ \"$2\":\ ([0-9]+) ]] || [[ $text =~ \"$2\":\ \"([^\"]*)\" ]]; then
    echo "${BASH_REMATCH[1]}"
  else
    return 1
  fi
}

# Opens a session with the service of a control record (launch with its
# token, then the ticket); prints the session cookie "tolv_session_<port>=...".
open_session() {
  local control=$1 port token origin launch session
  port=$(record_field "$control" port) || return 1
  token=$(record_field "$control" token) || return 1
  origin=$(record_field "$control" origin) || return 1
  launch=$(http "$port" POST /api/launch "Origin: $origin\r\nContent-Type: application/json\r\n" \
    "{\"token\":\"$token\"}")
  [[ $launch =~ \#([0-9a-f]{64}) ]] || { echo "launch failed: $launch" >&2; return 1; }
  session=$(http "$port" POST /api/session "Origin: $origin\r\nContent-Type: application/json\r\n" \
    "{\"token\":\"${BASH_REMATCH[1]}\"}")
  [[ $session =~ Set-Cookie:\ (tolv_session_[0-9]+=[0-9a-f]{64}) ]] ||
    { echo "session failed: $session" >&2; return 1; }
  echo "${BASH_REMATCH[1]}"
}

# Starts PROGRAM serve on ROOT's private home and configuration directory
# (with the NAME=value words of SERVE_ENV added to its environment) and
# waits (at most 20 s) for it; sets pid, port, origin and cookie.
# LABEL names the benchmark in its error texts.
serve_start() {
  local program=$1 root=$2 label=$3 i d control="$2/cfg/control.json"
  mkdir -p "$root"
  for d in "$root/home" "$root/cfg"; do [ -d "$d" ] || mkdir -m 0700 "$d"; done
  # shellcheck disable=SC2086 # SERVE_ENV: further NAME=value words
  env -i "HOME=$root/home" "TOLV_CONFIG=$root/cfg/config.json" LANG=C PATH=/usr/bin:/bin \
    ${SERVE_ENV:-} "$program" serve >/dev/null 2>"$root/serve.err" &
  pid=$!
  for ((i = 0; i < 2000; i++)); do
    if port=$(record_field "$control" port) && healthy "$port"; then
      origin=$(record_field "$control" origin)
      cookie=$(open_session "$control")
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$label: serve exited: $(cat "$root/serve.err")" >&2
      return 1
    fi
    sleep 0.01
  done
  echo "$label: serve not ready within 20 s" >&2
  return 1
}

# Stops the service serve_start started (SIGTERM, at most 30 s) and clears pid.
serve_stop() {
  local i
  kill -TERM "$pid"
  for ((i = 0; i < 3000; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  wait "$pid" 2>/dev/null || true
  pid=""
}

# Kills the processes whose command line names the folder (the stand-in
# guest's keeper and sshd name their instance folder).
kill_naming() {
  local f p
  for f in /proc/[0-9]*/cmdline; do
    p=${f#/proc/}
    p=${p%/cmdline}
    [ "$p" = $$ ] && continue
    if tr '\0' ' ' 2>/dev/null <"$f" | grep -qF "$1"; then kill -KILL "$p" 2>/dev/null || true; fi
  done
}

# Exits with LABEL's error unless every PROGRAM is executable.
# Arguments: label, program...
need_programs() {
  local label=$1 p
  shift
  for p in "$@"; do
    [ -x "$p" ] || { echo "$label: no program at $p (build a release first)" >&2; exit 1; }
  done
}

# Exits with LABEL's error unless running as root (the stand-in guest).
need_root() {
  [ "$(id -u)" -eq 0 ] || { echo "$1: the stand-in guest needs root" >&2; exit 1; }
}

# The absolute form of a path whose folder exists.
abs_path() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

# One request to the service serve_start started, with its session; prints
# the answer's body. Arguments: method, path, JSON body (optional).
session_request() {
  local method=$1 path=$2 body=${3:-} args
  args=(-s -X "$method" -H "Cookie: $cookie" -H "Origin: $origin" --max-time 60)
  [ -n "$body" ] && args+=(-H "Content-Type: application/json" --data-binary "$body")
  curl "${args[@]}" "http://localhost:$port$path"
}

# Creates the account (password PASSWORD), starts the environment with the
# stand-in guest and waits (at most 60 s) until it is ready; sets ssh_config
# to the guest's ssh.config under the configuration folder CFG and
# guest_host to its SSH host alias (vuvu-<instance folder name>).
# Arguments: label, cfg, password.
start_standin_guest() {
  local label=$1 cfg=$2 password=$3 i
  session_request POST /api/account/create \
    "{\"username\":\"bench\",\"password\":\"$password\",\"confirm_password\":\"$password\"}" >/dev/null
  session_request POST /api/start '{}' >/dev/null
  for ((i = 0; i < 3000; i++)); do
    session_request GET /api/status | grep -q '"ready":true' && break
    sleep 0.02
  done
  ssh_config=$(find "$cfg/state" -name ssh.config | head -1)
  [ -n "$ssh_config" ] || { echo "$label: the guest did not start" >&2; exit 1; }
  guest_host=vuvu-$(basename "$(dirname "$ssh_config")")
}

# Stops what serve_start started if it still runs, kills the processes
# naming ROOT (the stand-in guest's) and removes ROOT.
serve_cleanup() {
  local root=$1
  if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  kill_naming "$root/"
  rm -rf "$root"
}

# The median of the numbers given as arguments (the mean of the middle two
# of an even count).
median() {
  printf '%s\n' "$@" | sort -n |
    awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'
}
