#!/usr/bin/env bash
# Measures the timers' rates end to end in a real window under a private Xvfb with openbox: the
# blob field's ticks a second (due: 100), the now-playing line's pixels a second (due: 25) and
# the credits' pixels a second (due: 20), each over SECONDS. BUSY=N runs N busy loops beside the
# program, to see whether the rates hold on a loaded machine.
# Usage: [BUSY=N] scripts/measure-timer-rates.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
bin="$build/src/app/ravelnote"
probe="$build/tests/e2e/measure_timer_rates"
for f in "$bin" "$probe"; do
  [ -x "$f" ] || { echo "no $f; build first" >&2; exit 2; }
done

busy_pids=()
stop_busy() {
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap stop_busy EXIT
for _ in $(seq "${BUSY:-0}"); do
  (while :; do :; done) &
  busy_pids+=("$!")
done

echo "timer rates over ${seconds} s, with ${BUSY:-0} busy loops beside the program:"
"$probe" "$bin" "$seconds"
