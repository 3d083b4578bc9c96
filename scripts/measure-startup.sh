#!/usr/bin/env bash
# Measures the time from process start to the first frame on screen, over several starts.
# Usage: scripts/measure-startup.sh [BUILD_DIR] [RUNS]   (uses its own Xvfb unless DISPLAY is set)
set -euo pipefail
build=${1:-build}
runs=${2:-7}
bin="$build/src/app/ravelnote"
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 2; }

cleanup() { [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null; [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null; true; }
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
times=()
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  RAVELNOTE_TRACE_FIRST_FRAME=1 SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy} TMPDIR="$tmp" "$bin" 2>"$tmp/err" &
  pid=$!
  for _ in $(seq 200); do grep -q first-frame "$tmp/err" && break; sleep 0.05; done
  frame=$(awk '/first-frame-realtime-ns/ {print $2}' "$tmp/err")
  kill -TERM "$pid"; wait "$pid" || true
  [ -n "$frame" ] || { echo "run $i: no frame" >&2; continue; }
  ms=$(( (frame - start) / 1000000 ))
  echo "run $i: ${ms} ms"
  times+=("$ms")
done
rm -rf "$tmp"
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print "median start-up to first frame:", a[int((NR+1)/2)], "ms over", NR, "runs"}'
