#!/usr/bin/env bash
# Runs every libFuzzer target for SECONDS each (default 30), building the fuzz build with clang first.
#
# usage: scripts/fuzz.sh [SECONDS]
#   FUZZ_BUILD_DIR  build directory (default: <repo>/build-fuzz)
#   FUZZ_JOBS       build parallelism (default: 2)
#
# Targets are the executables named fuzz_* under <build>/fuzz/ (a fuzz_X_seeds next to fuzz_X
# writes its seed corpus, and is not a target). Each target's corpus lives in
# <build>/fuzz-corpus/<target>; findings go to <build>/fuzz-findings/<target>. Exits non-zero
# when a target finds a crash.
set -euo pipefail

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
jobs="${FUZZ_JOBS:-2}"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAVELNOTE_FUZZ=ON
fi

if ! grep -q '^RAVELNOTE_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "fuzz.sh: $build is not a fuzz build (RAVELNOTE_FUZZ=ON, clang); set FUZZ_BUILD_DIR" >&2
  exit 2
fi

mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if ((${#targets[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets in $build" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  [[ "$target" == *_seeds ]] && continue
  binary="$(find "$build/fuzz" -type f -name "$target" -perm -u+x | head -n 1)"
  [[ -n "$binary" ]] || continue
  corpus="$build/fuzz-corpus/$target"
  findings="$build/fuzz-findings/$target"
  mkdir -p "$corpus" "$findings"
  seeds="$(dirname "$binary")/${target}_seeds"
  if [[ -x "$seeds" ]]; then "$seeds" "$corpus"; fi

  echo "== $target: $seconds s"
  log="$findings/last-run.log"
  if ! "$binary" "$corpus" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$findings/" -rss_limit_mb=2048 >"$log" 2>&1; then
    echo "fuzz.sh: $target found a problem; see $log and $findings/" >&2
    tail -n 40 "$log" >&2
    status=1
    continue
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" | sed "s/^/$target /"
  grep -E '^#[0-9]+.*DONE' "$log" | tail -n 1 | sed "s/^/$target /"
done
exit "$status"
