#!/usr/bin/env bash
# Measures the time from process start until the first frame of tune 1 leaves the audio device,
# captured through SDL's disk audio driver, over several starts.
# Usage: scripts/measure-first-tune-frame.sh [BUILD_DIR] [RUNS]   (own Xvfb unless DISPLAY is set)
set -euo pipefail
build=${1:-build}
runs=${2:-5}
bin="$build/src/app/ravelnote"
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 2; }

. "$(dirname "$0")/lib-display.sh"

for i in $(seq "$runs"); do
  rm -f "$tmp/audio.raw"
  python3 - "$bin" "$tmp" <<'PY'
import os, subprocess, sys, time
binary, tmp = sys.argv[1], sys.argv[2]
capture = os.path.join(tmp, "audio.raw")
env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=capture, TMPDIR=tmp)
start = time.monotonic()
proc = subprocess.Popen([binary], env=env, stderr=subprocess.DEVNULL)
found = None
while time.monotonic() - start < 10 and found is None:
    try:
        data = open(capture, "rb").read()
    except FileNotFoundError:
        data = b""
    if any(data):
        found = time.monotonic() - start
    else:
        time.sleep(0.002)
proc.terminate()
proc.wait()
print(f"first tune frame after {found * 1000:.0f} ms" if found is not None else "no sound")
PY
done
