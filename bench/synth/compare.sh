#!/usr/bin/env bash
# Render speed of this tree's engine against an earlier engine built from the same repository in
# the same run: the dense benchmark tune, the densest of the six tunes (whole; RN_TUNE_SECONDS
# times only its start) and the silent tail after a tune, as CPU seconds of one thread, repeated
# and interleaved (the median counts).
#
#   bench/synth/compare.sh [-r REPEATS] [BASE [MORE_BASES...]]
#
# BASE defaults to 34320cb, the engine before the speed work; each base gets this tree's singer
# unless it is older than the singer's current interface (then its own). Prints each engine's
# multiple of real time and the ratios new/old; the tail figure is the tail's cost relative to
# playing the dense tune, and its ratio says how much cheaper that share became.
set -euo pipefail
source "$(dirname "$0")/engine-tree.sh"
repeats=5
if [ "${1:-}" = "-r" ]; then
  repeats=$2
  shift 2
fi
bases=("${@:-34320cb}")
work=$RN_SYNTH_WORK/compare
mkdir -p "$work"

names=(current)
harness=("$RN_SYNTH_WORK/build-current/engine_harness")
echo "building this tree's engine..." >&2
rn_build_engine "$RN_ROOT" "$RN_SYNTH_WORK/build-current"
for b in "${bases[@]}"; do
  tree=$(rn_worktree "$b")
  rn_same_singer "$tree"
  echo "building the engine of $b..." >&2
  if ! rn_build_engine "$tree" "$RN_SYNTH_WORK/build-$(basename "$tree")" rntune 2>/dev/null; then
    git -C "$tree" checkout -- src/synth/singer.cc src/synth/singer.h
    rn_build_engine "$tree" "$RN_SYNTH_WORK/build-$(basename "$tree")" rntune
  fi
  names+=("$b")
  harness+=("$RN_SYNTH_WORK/build-$(basename "$tree")/engine_harness")
done

# Each engine plays its own tree's dense tune (the patch bytes' meaning may differ between them)
# and this tree's build of the densest tune.
tune=${RN_DENSE_TUNE:-4}
# The tune's block comes from the first base's compiler: the engines are compared, not the tools.
"${harness[1]%/engine_harness}/tools/rntune" build "$RN_ROOT/tunes/tune$tune.rtune" \
  -o "$work/tune.rnt" -I "$RN_ROOT/tunes" >/dev/null
for i in "${!names[@]}"; do "${harness[$i]}" dense "$work/dense-$i.rnt"; done
# The tune is timed whole: its first minute can be lighter than its drops.
tune_seconds=${RN_TUNE_SECONDS:-$("${harness[0]}" length "$work/tune.rnt")}

# CASE SECONDS
# The tail is timed over 120 s: 10 s of it cost a few milliseconds, which a busy machine doubles.
cases=("dense 32" "tune $tune_seconds" "tail 120")
results=$work/results.txt
: >"$results"
for ((r = 0; r < repeats; ++r)); do
  for c in "${cases[@]}"; do
    set -- $c
    for i in "${!names[@]}"; do
      case $1 in
        dense) t=$("${harness[$i]}" time "$work/dense-$i.rnt" "$2") ;;
        tune) t=$("${harness[$i]}" time "$work/tune.rnt" "$2") ;;
        tail) t=$("${harness[$i]}" tail "$work/dense-$i.rnt" "$2") ;;
      esac
      echo "$i $1 $2 $t" >>"$results"
    done
  done
done

python3 - "$results" "$tune" "$tune_seconds" "${names[@]}" <<'PY'
import statistics, sys
path, tune, tune_seconds, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
x = {}
for line in open(path):
    i, case, seconds, cpu = line.split()
    x.setdefault((int(i), case), []).append(float(seconds) / float(cpu))
speed = {k: statistics.median(v) for k, v in x.items()}
label = {"dense": "dense benchmark tune", "tune": f"tune {tune} ({float(tune_seconds):.0f} s)", "tail": "silent tail"}
print(f"{'':34}" + "".join(f"{n:>14}" for n in names))
for case in ("dense", "tune", "tail"):
    print(f"{label[case] + ', x real time':34}" + "".join(f"{speed[(i, case)]:14.1f}" for i in range(len(names))))
# The tail's cost as a share of playing: (cpu per tail second) / (cpu per dense second).
share = [speed[(i, "dense")] / speed[(i, "tail")] for i in range(len(names))]
print(f"{'tail cost / playing cost':34}" + "".join(f"{s:14.4f}" for s in share))
for i in range(1, len(names)):
    print(f"current vs {names[i]}: dense {speed[(0, 'dense')] / speed[(i, 'dense')]:.3f}x, "
          f"tune {tune} {speed[(0, 'tune')] / speed[(i, 'tune')]:.3f}x, "
          f"tail share {share[i] / share[0]:.1f}x cheaper")
PY
