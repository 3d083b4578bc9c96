#!/usr/bin/env bash
# Measures the whole program's CPU use while it animates and plays, as a share of one core, and
# its context switches a second (all threads).
# Usage: scripts/measure-cpu.sh [BUILD_DIR] [SECONDS]
#   BASELINE=REV  also builds revision REV (say HEAD~1) in a git worktree under /tmp (kept for the
#                 next run) and measures both builds in the same run, in turns, ROUNDS times
#                 (default 5), alternating which goes first; prints the medians side by side.
#   ROUNDS=N      measurements per build (default 1 without BASELINE).
# Uses its own Xvfb with openbox unless DISPLAY is set. The machine may be shared: compare only
# figures taken in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
seconds=${2:-10}
bin="$build/src/app/ravelnote"
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 2; }

base_bin=""
if [ -n "${BASELINE:-}" ]; then
  rev=$(git -C "$root" rev-parse --verify "${BASELINE}^{commit}")
  tree="/tmp/ravelnote-cpu-${rev:0:12}"
  if [ ! -d "$tree" ]; then
    git -C "$root" worktree add --detach "$tree" "$rev" >/dev/null
  fi
  if [ ! -f "$tree/build/CMakeCache.txt" ]; then
    cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DRAVELNOTE_BUILD_TESTS=OFF -DRAVELNOTE_BUILD_BENCH=OFF >/dev/null
  fi
  echo "building ${BASELINE} (${rev:0:12}) in $tree/build ..."
  cmake --build "$tree/build" --target ravelnote -j2 >/dev/null
  base_bin="$tree/build/src/app/ravelnote"
fi
rounds=${ROUNDS:-$([ -n "$base_bin" ] && echo 5 || echo 1)}

. "$(dirname "$0")/lib-display.sh"
hz=$(getconf CLK_TCK)
# CPU ticks of the whole process, and its context switches summed over its threads.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'; }

# One measurement of one binary: sets m_cpu (percent of one core) and m_sw (context switches a
# second). It runs in this shell, so that the clean-up on exit knows the program's pid.
measure() {
  local binary=$1 start end t0 t1 s0 s1
  # The audio goes to a file through SDL's disk driver, so the synthesizer really renders.
  SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-disk} SDL_DISKAUDIOFILE="$tmp/audio.raw" TMPDIR="$tmp" "$binary" 2>/dev/null &
  pid=$!
  sleep 2  # start-up is not part of the measurement
  start=$(cpu_ticks "$pid"); s0=$(switches "$pid"); t0=$(date +%s%N)
  sleep "$seconds"
  end=$(cpu_ticks "$pid"); s1=$(switches "$pid"); t1=$(date +%s%N)
  # The program ends before its display may: a close request, then a bounded wait.
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  read -r m_cpu m_sw < <(awk -v c=$((end - start)) -v hz="$hz" -v ns=$((t1 - t0)) -v s=$((s1 - s0)) \
    'BEGIN { printf "%.2f %.0f\n", 100 * c / hz / (ns / 1e9), s / (ns / 1e9) }')
}

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

new_cpu=(); new_sw=(); old_cpu=(); old_sw=()
for round in $(seq "$rounds"); do
  order="new"
  [ -n "$base_bin" ] && { [ $((round % 2)) -eq 1 ] && order="new old" || order="old new"; }
  for which in $order; do
    if [ "$which" = new ]; then
      measure "$bin"; new_cpu+=("$m_cpu"); new_sw+=("$m_sw")
    else
      measure "$base_bin"; old_cpu+=("$m_cpu"); old_sw+=("$m_sw")
    fi
    echo "round $round, $which: $m_cpu% of one core, $m_sw context switches/s"
  done
done

nc=$(printf '%s\n' "${new_cpu[@]}" | median); ns=$(printf '%s\n' "${new_sw[@]}" | median)
echo "CPU while animating and playing: ${nc}% of one core over ${seconds} s (median of $rounds), ${ns} context switches/s ($bin)"
if [ -n "$base_bin" ]; then
  oc=$(printf '%s\n' "${old_cpu[@]}" | median); os=$(printf '%s\n' "${old_sw[@]}" | median)
  echo "baseline ${BASELINE}: ${oc}% of one core, ${os} context switches/s ($base_bin)"
  awk -v n="$nc" -v o="$oc" 'BEGIN { if (o > 0) printf "new / baseline: %.2f\n", n / o }'
fi
