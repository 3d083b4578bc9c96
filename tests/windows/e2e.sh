#!/usr/bin/env bash
# ravelnote.exe under Wine as a real window on Xvfb with openbox: its client area is 353 x 309,
# the field on screen is, pixel for pixel, the Linux build's frame for some tick, the disk audio
# driver captures tune 1 as the Linux build renders it offline, and a click on Track3 starts
# tune 3 from its beginning.
#   e2e.sh RAVELNOTE_EXE LINUX_RN_REFERENCE
set -euo pipefail
exe=$1
reference=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
wine=$(command -v wine || command -v wine64)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# shellcheck source=../../scripts/lib-display.sh
source "$here/scripts/lib-display.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Wine's processes on this display (the program and Wine's desktop, explorer.exe) are ended by
# their PIDs before the display goes, also when a check fails.
end_wine_on_display() {
  local p exe ended=()
  for p in $(grep -lsaxF "DISPLAY=$DISPLAY" -z /proc/[0-9]*/environ | cut -d/ -f3); do
    exe=$(readlink "/proc/$p/exe" 2>/dev/null) || continue
    case ${exe##*/} in
      wineserver*) ;;
      wine*) kill "$p" 2>/dev/null && ended+=("$p") ;;
    esac
  done
  for p in "${ended[@]}"; do
    for _ in $(seq 20); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  true
}
trap 'end_wine_on_display; cleanup' EXIT

# Polls `$@` every 0.2 s until it succeeds or `seconds` pass.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

capture=$tmp/audio.raw
SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$(winepath -w "$capture" 2>/dev/null)" \
  "$wine" "$exe" >"$tmp/stdout.txt" 2>"$tmp/stderr.txt" &
pid=$!

find_window() { window=$(xdotool search --onlyvisible --name 'Ravelnote001' 2>/dev/null | head -1) && [ -n "$window" ]; }
wait_for 90 find_window || fail "no window within 90 s; stderr: $(cat "$tmp/stderr.txt")"
sleep 1
geometry=$(xwininfo -id "$window")
width=$(awk '/^  Width:/ {print $2}' <<<"$geometry")
height=$(awk '/^  Height:/ {print $2}' <<<"$geometry")
echo "window $window: ${width} x ${height}"
[ "$width" = 353 ] && [ "$height" = 309 ] || fail "the client area is ${width} x ${height}, not 353 x 309"

# The field: the top 353 x 268 of the client area, the Linux frame of one tick.
import -window "$window" -depth 8 "$tmp/shot.ppm"
convert "$tmp/shot.ppm" "$tmp/shot.png" 2>/dev/null || true
[ -z "${RAVELNOTE_E2E_SHOT:-}" ] || cp "$tmp/shot.png" "$RAVELNOTE_E2E_SHOT"
tick=$("$reference" field-tick "$tmp/shot.ppm" 0 0 20000) || fail "the field on screen is no Linux frame of ticks 0..20000"
echo "the field on screen is the Linux frame of tick $tick"

# Tune 1, half a second from its first sound, sample for sample.
has_sound() { [ -f "$capture" ] && [ "$(stat -c %s "$capture")" -gt $((4 * 44100 * 3)) ]; }
wait_for 30 has_sound || fail "no sound captured within 30 s"
"$reference" compare-capture "$capture" 1 22050 || fail "the captured sound is not tune 1 as rendered on Linux"

# Track3: the button's middle, in client coordinates (144 + 33, 268 + 27).
read -r x0 y0 < <(xwininfo -id "$window" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}')
# The device stays open across switches: the capture runs on, and tune 3 must start in it within
# half a second of where it stood at the click.
before=$(($(stat -c %s "$capture") / 4))
xdotool mousemove --sync $((x0 + 177)) $((y0 + 295)) click 1
more_sound() { [ "$(stat -c %s "$capture")" -gt $((4 * (before + 44100 * 3))) ]; }
wait_for 30 more_sound || fail "no sound captured within 30 s of the click"
"$reference" compare-capture "$capture" 3 22050 "$before" ||
  fail "after a click on Track3 the sound is not tune 3 from its start"

kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=
echo "1 passed, 0 failed"
