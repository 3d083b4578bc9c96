#!/usr/bin/env bash
# Measures the whole program's CPU use while it animates and plays, as a share of one core.
# Usage: scripts/measure-cpu.sh [BUILD_DIR] [SECONDS]   (uses its own Xvfb unless DISPLAY is set)
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
bin="$build/src/app/ravelnote"
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 2; }

. "$(dirname "$0")/lib-display.sh"
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The audio goes to a file through SDL's disk driver, so the synthesizer really renders.
SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-disk} SDL_DISKAUDIOFILE="$tmp/audio.raw" TMPDIR="$tmp" "$bin" 2>/dev/null &
pid=$!
sleep 2  # start-up is not part of the measurement
start=$(cpu_ticks "$pid"); t0=$(date +%s%N)
sleep "$seconds"
end=$(cpu_ticks "$pid"); t1=$(date +%s%N)
awk -v c=$((end - start)) -v hz="$hz" -v ns=$((t1 - t0)) \
  'BEGIN { printf "CPU while animating and playing: %.1f%% of one core over %.1f s\n", 100 * c / hz / (ns / 1e9), ns / 1e9 }'
