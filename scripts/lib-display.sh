# Sourced by the measurement scripts: a private Xvfb with openbox unless DISPLAY is set, a
# temporary directory in $tmp, and a clean-up on exit (also of the program in $pid, if any).
# The clean-up runs under the callers' `set -e`: nothing in it may fail, or the rest is skipped.
cleanup() {
  if [ -n "${pid:-}" ]; then
    kill "$pid" 2>/dev/null || true
    # The program goes before its display does.
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if [ -n "${wm_pid:-}" ]; then kill "$wm_pid" 2>/dev/null || true; fi
  if [ -n "${x_pid:-}" ]; then kill "$x_pid" 2>/dev/null || true; fi
  if [ -n "${tmp:-}" ]; then rm -rf "$tmp"; fi
  true
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null)
  x_pid=$!
  read -r num <&3
  export DISPLAY=":$num"
  openbox --sm-disable >/dev/null 2>&1 & wm_pid=$!
  sleep 1
fi
tmp=$(mktemp -d)
