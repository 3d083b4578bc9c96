#!/usr/bin/env bash
# Measures the time from process start to the first frame on screen, over several starts.
# Usage: scripts/measure-startup.sh [BUILD_DIR] [RUNS]   (uses its own Xvfb unless DISPLAY is set)
set -euo pipefail
build=${1:-build}
runs=${2:-7}
bin="$build/src/app/ravelnote"
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 2; }

. "$(dirname "$0")/lib-display.sh"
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
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print "median start-up to first frame:", a[int((NR+1)/2)], "ms over", NR, "runs"}'
