#!/usr/bin/env bash
# Claude Desktop's state, the desktop catalogue, a plugin application's
# state and an account desktop's stop, each against its floor: the same
# guest program run by plain OpenSSH with the instance's ssh.config, in the
# same run. On the test harness's full service with the stand-in guest
# (OpenSSH sshd in its namespaces; needs root). Medians of BENCH_ROUNDS
# (20) rounds, interleaved with the floor round by round:
#  - ten simultaneous GET /api/claude-desktop on an expired cache (each
#    round waits out the cache's 2 s), wall time; goal at most 1.3x one
#    bare state probe (the ten share one probe);
#  - one cached GET /api/claude-desktop within the 2 s; goal at most 1.5x
#    GET /api/status;
#  - GET /api/desktop-instances with one running instance (inspection, no
#    binding change); goal at most 1.3x the bare inspection program;
#  - GET /api/desktop-apps/viewer-kit/viewer/status (the fixture plugin);
#    goal at most 1.3x the bare state query;
#  - POST /api/desktop-instances/<id>/stop of a running instance to the
#    job's end, polled every 20 ms; reported beside the bare program run
#    with the same arguments.
#
#   bench/desktops/run.sh [FULLMODE-HARNESS]
#
# It builds nothing: give it a release build (make bench passes its own).
# The service runs in a temporary HOME and configuration directory removed
# on the way out; every loop and wait is bounded.
set -euo pipefail

harness=${1:-build/bench/bench/fixtures/fullmode_harness/tolv-fullmode-harness}
rounds=${BENCH_ROUNDS:-20}
label="desktops bench"
here=$(cd "$(dirname "$0")" && pwd)
assets=$here/../../assets/guest
plugin=$here/../../tests/fixtures/desktop_apps/viewer-kit

. "$here/../lib/serve.sh"
need_programs "$label" "$harness"
need_root "$label"
for tool in ssh curl python3; do
  command -v "$tool" >/dev/null || { echo "$label: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
harness=$(abs_path "$harness")

root=$(mktemp -d "${TMPDIR:-/tmp}/tolv-desktops-bench-XXXXXX")
trap 'serve_cleanup "$root"' EXIT

now() { echo "$EPOCHREALTIME"; }
ms_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f\n", (b - a) * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi; }
median_of() { median $(cat "$1"); }
get() { session_request GET "$1" >/dev/null; }
timed() { local t; t=$(now); "$@" >/dev/null; ms_since "$t"; }

cfg=$root/cfg
mkdir -p "$cfg/plugins"
chmod 0700 "$cfg"
cp -r "$plugin" "$cfg/plugins/viewer-kit"
(umask 077 && echo '{"account":"real"}' >"$cfg/harness.json")
serve_start "$harness" "$root" "$label"
start_standin_guest "$label" "$cfg" "bench-pass-0123!"
in_guest() { ssh -F "$ssh_config" "$guest_host" "$@"; }

# The guest programs as the service sends them (the stand-in's login is
# the work user's stand-in: nothing is wrapped).
probe_command="python3 - <<'TOLV_DESKTOP_STATE_PY'
$(cat "$assets/desktops/state_probe.py")
TOLV_DESKTOP_STATE_PY"
inspect_command="exec /usr/bin/python3 -I -c $(printf '%q' "$(cat "$assets/desktops/inspect_desktops.py")")"

# The pending instance, running as a plain unit of the guest's stand-in
# service manager with its profile lock, as a started desktop leaves it.
instance=$(session_request POST /api/desktop-instances '{"account_id":""}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
run_instance() {
  in_guest "mkdir -p ~/.local/share/desktop-profiles/$instance && : >~/.local/share/desktop-profiles/$instance/launch.lock
    systemctl is-active --quiet desktop-$instance.service ||
      sudo systemd-run --quiet --collect --unit=desktop-$instance --property=User=\$(id -un) sleep 600"
}
run_instance
session_request GET /api/desktop-instances | grep -q "\"id\":\"$instance\"[^}]*\"running\":true" ||
  { echo "$label: the catalogue does not list the running instance" >&2; exit 1; }
app=$(session_request GET /api/desktop-apps/viewer-kit/viewer/status |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
app_command="python3 - $app <<'TOLV_DESKTOP_APP_STATE'
$(cat "$assets/desktopapps/state_query.py")
TOLV_DESKTOP_APP_STATE"
stop_command="bash -c $(printf '%q' "$(cat "$assets/desktops/account_desktop.sh")") -- $instance default stop legacy stop"

ten_reads() {
  local i readers=()
  for ((i = 0; i < 10; i++)); do
    get /api/claude-desktop &
    readers+=("$!")
  done
  wait "${readers[@]}"
}
stop_job() {
  local job
  job=$(session_request POST "/api/desktop-instances/$instance/stop" '{}' |
    python3 -c 'import json, sys; print(json.load(sys.stdin).get("id", ""))')
  [ -n "$job" ] || { echo "$label: the stop started no job" >&2; exit 1; }
  for ((i = 0; i < 3000; i++)); do
    session_request GET /api/status |
      python3 -c 'import json, sys; j = json.load(sys.stdin).get("job") or {}
if j.get("id") != sys.argv[1] or j.get("running", True):
    sys.exit(1)
if j.get("error"):
    sys.exit("the stop job failed: " + j["error"])' "$job" && return 0
    sleep 0.02
  done
  echo "$label: the stop job did not end" >&2
  exit 1
}

for m in ten probe cached status catalogue inspect app query stop bare_stop; do : >"$root/$m"; done
for ((r = 0; r < rounds; r++)); do
  sleep 2.1
  timed ten_reads >>"$root/ten"
  timed get /api/claude-desktop >>"$root/cached"
  timed get /api/status >>"$root/status"
  timed in_guest "$probe_command" >>"$root/probe"
  timed get /api/desktop-instances >>"$root/catalogue"
  timed in_guest "$inspect_command" >>"$root/inspect"
  timed get /api/desktop-apps/viewer-kit/viewer/status >>"$root/app"
  timed in_guest "$app_command" >>"$root/query"
  run_instance
  timed stop_job >>"$root/stop"
  run_instance
  timed in_guest "$stop_command" >>"$root/bare_stop"
done

report() { # NAME MEASURE FLOOR-NAME FLOOR GOAL (empty: reported only)
  local a b x
  a=$(median_of "$root/$2")
  b=$(median_of "$root/$4")
  x=$(ratio "$a" "$b")
  if [ -n "$5" ]; then
    printf '%-44s %9.2f ms  %-22s %9.2f ms  %5sx  (goal <= %sx: %s)\n' "$1" "$a" "$3" "$b" "$x" "$5" \
      "$(verdict "$x <= $5")"
  else
    printf '%-44s %9.2f ms  %-22s %9.2f ms  %5sx  (reported)\n' "$1" "$a" "$3" "$b" "$x"
  fi
}
echo "$label: medians of $rounds rounds"
report "ten GET /api/claude-desktop, expired cache" ten "one bare state probe" probe 1.3
report "cached GET /api/claude-desktop" cached "GET /api/status" status 1.5
report "GET /api/desktop-instances, one running" catalogue "bare inspection" inspect 1.3
report "desktop app status" app "bare state query" query 1.3
report "account desktop stop, POST to job end" stop "bare program" bare_stop ""
