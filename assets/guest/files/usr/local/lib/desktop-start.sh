# Shared start functions of every guest desktop: sourced by the Claude
# Desktop session, by the account desktops and by the desktop application
# openers. Nothing here runs when the file is sourced.

# Runs a command as the work account: directly when this is the work account
# or the guest has none, otherwise through sudo with no new privileges.
desktop_run_as_user() {
  local work_uid
  if ! work_uid=$(id -u tolv 2>/dev/null) || [ "$(id -u)" = "$work_uid" ]; then
    "$@"
  else
    sudo -n -u tolv -- setpriv --no-new-privs "$@"
  fi
}

# desktop_start RUNTIME UNIT COMMAND...
# Starts COMMAND (which starts UNIT and returns once the unit is ready or has
# failed) in the background and hands this shell's standard input, the
# keyring key, to the unit through the named pipe RUNTIME/unlock. Returns 0
# when the unit is ready, 2 when it ended before opening the pipe, 1
# otherwise. The key never appears in an argument or a file.
desktop_start() {
  local runtime=$1 unit=$2
  shift 2
  # The command runs in a subshell of this account: a starter that goes
  # through sudo runs as root, where kill -0 cannot tell a running starter
  # from an ended one.
  ( "$@" </dev/null; exit "$?" ) &
  local starter=$!
  while ! desktop_run_as_user test -p "$runtime/unlock"; do
    if ! kill -0 "$starter" 2>/dev/null && ! systemctl is-active --quiet "$unit"; then
      wait "$starter" 2>/dev/null || true
      return 2
    fi
    sleep 0.1
  done
  # shellcheck disable=SC2016 # $1 is expanded by the inner shell
  if ! desktop_run_as_user timeout 10 sh -c 'cat >"$1/unlock"' sh "$runtime"; then
    wait "$starter" 2>/dev/null || true
    return 1
  fi
  if ! wait "$starter"; then
    return 1
  fi
  return 0
}

# desktop_follow APP_PID NOTIFY_SOCKET
# Reports the unit ready once the display shows a client window, then waits
# for the application and ends the session with its result. An application
# that never showed a window has failed, whatever its status.
desktop_follow() {
  local app=$1 notify=$2 shown=0 status=0 list watcher='' line
  # A window id in the window list, shown in hexadecimal or decimal:
  # "= 0x…" for a plain number, "window id # 0x…" for the window list
  # that a window manager keeps.
  local window='[=#] (.*[^0-9a-fx])?(0x0*[1-9a-f]|[1-9])'
  # One watcher of the window list for the whole wait: xprop -spy prints
  # the list now and again at every change, and the checks every 100 ms
  # are bash's own timed reads, so the application's start shares the
  # guest with no program started per check. A watcher that cannot watch
  # yet (no display, or no window list named on it yet) is started again
  # at the next check.
  while kill -0 "$app" 2>/dev/null; do
    if [ -z "$watcher" ]; then
      exec {list}< <(exec xprop -spy -root -notype _NET_CLIENT_LIST 2>/dev/null)
      watcher=$!
    fi
    line=''
    if IFS= read -r -t 0.1 -u "$list" line; then
      if [[ $line =~ $window ]]; then
        shown=1
        break
      fi
      [[ $line == *'no such atom'* ]] || continue
    elif [ "$?" -gt 128 ]; then
      continue
    fi
    kill "$watcher" 2>/dev/null || true
    exec {list}<&-
    wait "$watcher" 2>/dev/null || true
    watcher=''
    sleep 0.1
  done
  if [ -n "$watcher" ]; then
    kill "$watcher" 2>/dev/null || true
    exec {list}<&-
    wait "$watcher" 2>/dev/null || true
  fi
  if [ "$shown" = 1 ] && [ -n "$notify" ]; then
    python3 -I -c '
import socket, sys
path = sys.argv[1]
if path.startswith("@"):
    path = "\0" + path[1:]
with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
    s.connect(path)
    s.sendall(b"READY=1")
' "$notify" || true
  fi
  wait "$app" || status=$?
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -e "$XDG_RUNTIME_DIR/stopping" ]; then
    rm -f -- "$XDG_RUNTIME_DIR/stopping"
    exit 0
  fi
  if [ "$shown" = 0 ] && [ "$status" = 0 ]; then
    exit 1
  fi
  exit "$status"
}
