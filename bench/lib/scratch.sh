# shellcheck shell=bash
# The scratch set-up of a benchmark script: the tools it needs, a temporary
# directory that goes on the way out together with the background processes
# the script started, and a free loopback port. Source it; then call
# bench_scratch to make $work and the exit trap, and add the process id of
# every background process to the array pids.

# Exits with a message naming the first of the tools that is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
}

bench_scratch() {
  work=$(mktemp -d)
  pids=()
  trap bench_scratch_end EXIT
}

bench_scratch_end() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# A loopback TCP port that was free a moment ago.
free_loopback_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
