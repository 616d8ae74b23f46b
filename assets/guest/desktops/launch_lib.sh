# Shared start of a desktop unit, composed into the programs that open one
# (account desktops and plugin desktop applications). They set unit and
# runtime first.

# The session program's file in DIR, in $session; every exit removes it,
# and an exit before the start succeeded also stops the unit.
launch_session_file() {
  session=$(mktemp "$1/session.XXXXXX")
  started=0
  trap launch_finish EXIT
}

launch_finish() {
  rm -f -- "$session"
  if [ "$started" != 1 ]; then
    sudo systemctl stop "$unit.service" >/dev/null 2>&1 || true
  fi
}

# The unit's session bus. The notification socket reaches the session as
# DESKTOP_NOTIFY_SOCKET only: the bus daemon reports itself ready on
# NOTIFY_SOCKET, which would end the start before any window is shown.
# shellcheck disable=SC2016 # expanded by the unit's shell
launch_bus='DESKTOP_NOTIFY_SOCKET=${NOTIFY_SOCKET:-}; export DESKTOP_NOTIFY_SOCKET; exec env -u NOTIFY_SOCKET /usr/bin/dbus-run-session -- "$@"'

# launch_unit START_LIMIT PROPERTY... -- COMMAND...
# Starts the unit through desktop_start, which hands it this program's
# standard input (the key), and ends the program with its result.
launch_unit() {
  local limit=$1 properties=() status=0
  shift
  while [ "$1" != -- ]; do
    properties+=("$1")
    shift
  done
  shift
  # shellcheck source=/dev/null
  . /usr/local/lib/desktop-start.sh
  desktop_start "$runtime" "$unit.service" \
    sudo systemd-run --quiet --collect "--unit=$unit" --service-type=notify \
    "--property=User=$(id -un)" "--property=RuntimeDirectory=$unit" \
    --property=RuntimeDirectoryMode=0700 --property=NotifyAccess=all \
    "--property=TimeoutStartSec=$limit" --property=TimeoutStopSec=8 \
    "--property=ExecStop=/bin/bash /usr/local/lib/desktop-finish.sh $runtime $unit.service" \
    --property=KillMode=control-group "${properties[@]}" \
    /bin/sh -c "$launch_bus" sh "$@" || status=$?
  if [ "$status" != 0 ]; then
    exit "$status"
  fi
  started=1
  exit 0
}
