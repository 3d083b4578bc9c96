#!/usr/bin/env bash
# Runs every libFuzzer target for SECONDS each (default 30), one after the other, building the
# fuzz build with clang first.
#
# usage: scripts/fuzz.sh [SECONDS]
#   FUZZ_BUILD_DIR  build directory (default: <repo>/build-fuzz)
#   FUZZ_JOBS       build parallelism (default: 2)
#   FUZZ_TARGETS    only these targets, by name ("fuzz_tunesrc fuzz_tune"; default: all of them)
#
# Targets are the executables named fuzz_* under <build>/fuzz/. A fuzz_X_seeds next to fuzz_X is
# no target: it writes fuzz_X's seeds from the real tunes (`fuzz_X_seeds CORPUS <repo>/tunes`),
# and the inputs kept in tests/fuzz-regressions/X/ join them. A *.dict file in the target's
# source directory (fuzz/<module>/) is its dictionary. Every input has 5 s and 1 GiB: one that
# takes longer or more is a finding. Each target's corpus lives in <build>/fuzz-corpus/<target>;
# findings go to <build>/fuzz-findings/<target>, to be kept in tests/fuzz-regressions/X/ once
# understood. Prints each target's executions and peak memory; exits non-zero when a target
# finds a problem.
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
if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  read -r -a wanted <<<"$FUZZ_TARGETS"
  chosen=()
  for target in "${wanted[@]}"; do
    if [[ " ${targets[*]} " != *" $target "* || "$target" == *_seeds ]]; then
      echo "fuzz.sh: no fuzz target $target in $build" >&2
      exit 2
    fi
    chosen+=("$target" "${target}_seeds")
  done
  mapfile -t targets < <(printf '%s\n' "${chosen[@]}" | grep -Fx -f <(printf '%s\n' "${targets[@]}"))
fi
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
  if [[ -x "$seeds" ]]; then "$seeds" "$corpus" "$repo/tunes"; fi
  kept="$repo/tests/fuzz-regressions/${target#fuzz_}"
  if [[ -d "$kept" ]]; then
    find "$kept" -maxdepth 1 -type f ! -name '.*' -exec cp {} "$corpus/" \;
  fi
  options=(-max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 -print_final_stats=1
    -artifact_prefix="$findings/")
  module="$repo/fuzz/$(basename "$(dirname "$binary")")"
  dict="$(find "$module" -maxdepth 1 -name '*.dict' | sort | head -n 1)"
  if [[ -n "$dict" ]]; then options+=(-dict="$dict"); fi

  echo "== $target: $seconds s${dict:+, dictionary ${dict#"$repo"/}}"
  log="$findings/last-run.log"
  if ! "$binary" "$corpus" "${options[@]}" >"$log" 2>&1; then
    echo "fuzz.sh: $target found a problem; see $log and $findings/" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" | sed "s/^/$target /" || true
  grep -E '^#[0-9]+.*DONE' "$log" | tail -n 1 | sed "s/^/$target /" || true
done
exit "$status"
