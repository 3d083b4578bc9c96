# Sourced by the measurement scripts: a private Xvfb with openbox unless DISPLAY is set, a
# temporary directory in $tmp, and a clean-up on exit (also of the program in $pid, if any).
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null
  [ -n "${tmp:-}" ] && rm -rf "$tmp"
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
