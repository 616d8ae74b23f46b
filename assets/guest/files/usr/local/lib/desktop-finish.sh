# Stop helper of every desktop unit (its ExecStop), run as the unit's user
# before the keyring and display are taken down:
#   desktop-finish.sh RUNTIME UNIT
# Marks the stop, sends one termination signal to the application and the
# account browser when they belong to the unit, and waits for them.
set -eu
umask 077

runtime=${1:?runtime directory}
unit=${2:?unit name}

if [ -d "$runtime" ]; then
  : >"$runtime/stopping" 2>/dev/null || true
fi

taken=""
for name in app-pid account-browser-pid; do
  pid=""
  if [ -f "$runtime/$name" ]; then
    IFS= read -r pid <"$runtime/$name" 2>/dev/null || true
  fi
  case $pid in
    '' | 0* | *[!0-9]*) continue ;;
  esac
  [ "${#pid}" -le 10 ] || continue
  # The unified hierarchy's line must name the unit exactly.
  grep -qxF "0::/system.slice/$unit" "/proc/$pid/cgroup" 2>/dev/null || continue
  case " $taken " in
    *" $pid "*) continue ;;
  esac
  taken="$taken $pid"
  kill -TERM "$pid" 2>/dev/null || true
done

[ -n "$taken" ] || exit 0

checks=0
while [ "$checks" -lt 160 ]; do
  alive=0
  for pid in $taken; do
    if kill -0 "$pid" 2>/dev/null; then
      alive=1
    fi
  done
  [ "$alive" = 1 ] || exit 0
  sleep 0.05
  checks=$((checks + 1))
done
exit 0
