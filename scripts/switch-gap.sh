#!/usr/bin/env bash
# Measures how long the window stalls when the tune changes: the real program under a private Xvfb
# with openbox, real clicks on the track buttons (xdotool), and the gaps between the moments the
# blob field went to the screen (the program's RAVELNOTE_TRACE_FRAMES trace). Prints the gaps of
# normal frames and of frames around a click side by side (median and max, in ms); the field
# advances every 10 ms, so a switch that stalls nothing keeps its gaps near 10 ms.
# Usage: [SDL_AUDIODRIVER=disk|dummy] scripts/switch-gap.sh [BUILD_DIR] [CLICKS]
set -euo pipefail
build=${1:-build}
clicks=${2:-10}
bin="$build/src/app/ravelnote"
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 2; }
for tool in Xvfb openbox xdotool python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

x_pid="" wm_pid="" pid="" tmp=""
cleanup() {
  # Nothing here may fail: it runs under set -e, also after a failure.
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null || true; fi
  if [ -n "$x_pid" ]; then kill "$x_pid" 2>/dev/null || true; fi
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
  true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tmp=$(mktemp -d)
# Xvfb picks a free display and writes its number to the descriptor it is given.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
x_pid=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(head -n1 "$tmp/display")"
export DISPLAY
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
sleep 1

RAVELNOTE_TRACE_FRAMES=1 SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-disk}" SDL_DISKAUDIOFILE="$tmp/audio.raw" \
  TMPDIR="$tmp" "$bin" 2>"$tmp/trace.txt" &
pid=$!
wid=$(timeout 15 xdotool search --sync --onlyvisible --name Ravelnote001 | head -n1)
[ -n "$wid" ] || { echo "no window" >&2; exit 1; }
sleep 2  # start-up is not part of the measurement

# The five track buttons' centres in the window's client area, Track1 to Track5.
xs=(35 106 177 248 319)
y=295
: >"$tmp/clicks.txt"
for i in $(seq 0 $((clicks - 1))); do
  x=${xs[$(((i + 1) % 5))]}
  xdotool mousemove --sync --window "$wid" "$x" "$y"
  sleep 0.3
  before=$(date +%s%N)
  xdotool click 1
  after=$(date +%s%N)
  echo "$before $after" >>"$tmp/clicks.txt"
  sleep 1.2
done
sleep 0.5
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""

python3 - "$tmp/trace.txt" "$tmp/clicks.txt" <<'PY'
import statistics, sys
trace, clicks = sys.argv[1], sys.argv[2]
# Presentations that carry the whole field (0, 0, 353, 268), and the program's own account of how
# long each click's handling took, in ms.
frames, handled = [], []
for line in open(trace):
    p = line.split()
    if len(p) == 6 and p[0] == "frame-realtime-ns":
        left, top, right, bottom = map(int, p[2:])
        if left <= 0 and top <= 0 and right >= 353 and bottom >= 268:
            frames.append(int(p[1]) / 1e6)
    elif len(p) == 3 and p[0] == "click-realtime-ns":
        handled.append((int(p[1]) / 1e6, int(p[2]) / 1e6))
windows = [(int(a) / 1e6, int(b) / 1e6) for a, b in (l.split() for l in open(clicks))]
if len(frames) < 100 or not windows:
    sys.exit("too few frames were traced (%d)" % len(frames))
# A gap is "around a switch" when it overlaps the time from the click to 300 ms after it.
normal, switch, per_click = [], [], {i: 0.0 for i in range(len(windows))}
for a, b in zip(frames, frames[1:]):
    gap = b - a
    hit = [i for i, (c0, c1) in enumerate(windows) if a < c1 + 300 and b > c0]
    if hit:
        switch.append(gap)
        for i in hit:
            per_click[i] = max(per_click[i], gap)
    elif frames[0] + 500 < a:
        normal.append(gap)
def show(name, gaps):
    gaps = sorted(gaps)
    p99 = gaps[min(len(gaps) - 1, int(len(gaps) * 0.99))]
    print("%-22s %6d gaps  median %6.1f ms  p99 %6.1f ms  max %6.1f ms" %
          (name, len(gaps), statistics.median(gaps), p99, gaps[-1]))
show("normal frames", normal)
show("frames around a click", switch)
print("longest gap at each click (ms): " + " ".join("%.1f" % per_click[i] for i in sorted(per_click)))
if handled:
    took = sorted(d for _, d in handled)
    print("a click's handling in the window thread (ms): median %.2f, max %.2f over %d clicks" %
          (statistics.median(took), took[-1], len(took)))
PY
