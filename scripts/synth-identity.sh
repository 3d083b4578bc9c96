#!/usr/bin/env bash
# Renders the six tunes (to their ends and 3 s of tail), every golden case and the dense benchmark
# tune (also as 16-bit PCM, with tune 4's first minute) with the engine of BASE (default: the
# commit that last changed the engine's sound on purpose) and with this working tree's engine,
# and compares the PCM byte for byte.
# Both engines get this tree's singer, so a change of the singer's sound does not count here.
# This tree's engine is built twice, with its AVX2 kernels and with the SSE2 ones alone.
#
#   scripts/synth-identity.sh [BASE]      exit 0: every render identical
set -euo pipefail
source "$(dirname "$0")/../bench/synth/engine-tree.sh"
base=${1:-34320cb}
work=$RN_SYNTH_WORK/identity
mkdir -p "$work"

base_tree=$(rn_worktree "$base")
echo "building the engine of $base and of this tree..."
# The singer may be changing in this tree while the engines build: all three must have the same.
singer_sum() { cat "$RN_ROOT/src/synth/singer.cc" "$RN_ROOT/src/synth/singer.h" | md5sum; }
for try in 1 2 3; do
  before=$(singer_sum)
  rn_build_engine "$RN_ROOT" "$RN_SYNTH_WORK/build-current"
  # This tree once more with the baseline (SSE2) kernels only, as a processor without AVX2 runs.
  RN_ENGINE_CXXFLAGS=-DRN_SYNTH_NO_V3 rn_build_engine "$RN_ROOT" "$RN_SYNTH_WORK/build-current-sse2"
  rn_same_singer "$base_tree"
  rn_build_engine "$base_tree" "$RN_SYNTH_WORK/build-$(basename "$base_tree")" rntune
  [ "$(singer_sum)" = "$before" ] && break
  echo "the singer changed while building; again" >&2
  # A change saved while it compiled can leave an object newer than its source: build it anew.
  rm -f "$RN_SYNTH_WORK"/build-*/src/synth/CMakeFiles/rn_synth_engine.dir/singer.cc.o
done
old=$RN_SYNTH_WORK/build-$(basename "$base_tree")/engine_harness
new=$RN_SYNTH_WORK/build-current/engine_harness
sse2=$RN_SYNTH_WORK/build-current-sse2/engine_harness
# The blocks come from the base's compiler: the engines are compared here, not the tune tools.
rntune=$RN_SYNTH_WORK/build-$(basename "$base_tree")/tools/rntune

# NAME BLOCK SECONDS [FORMAT] per line: float PCM, or 16-bit (render16) as the disc plays it.
cases=$work/cases.txt
: >"$cases"
for n in 1 2 3 4 5 6; do
  "$rntune" build "$RN_ROOT/tunes/tune$n.rtune" -o "$work/tune$n.rnt" -I "$RN_ROOT/tunes" >/dev/null
  echo "tune$n $work/tune$n.rnt 0" >>"$cases"
done
golden=$RN_ROOT/tests/synth/golden
sed 's/#.*//' "$golden/cases.txt" | while read -r name seconds _; do
  [ -n "${name:-}" ] && echo "golden/$name $golden/cases/$name.rnt $seconds" >>"$cases"
done
"$new" dense "$work/dense.rnt"
echo "dense $work/dense.rnt 32" >>"$cases"
echo "dense-16bit $work/dense.rnt 32 render16" >>"$cases"
echo "tune4-16bit $work/tune4.rnt 60 render16" >>"$cases"

passed=0
failed=0
while read -r name block seconds format; do
  format=${format:-render}
  "$old" "$format" "$block" "$seconds" "$work/old.f32"
  for engine in new sse2; do
    "${!engine}" "$format" "$block" "$seconds" "$work/new.f32"
    if cmp -s "$work/old.f32" "$work/new.f32"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "DIFFERS: $name, $engine ($(stat -c %s "$work/old.f32") vs" \
        "$(stat -c %s "$work/new.f32") bytes; $(cmp "$work/old.f32" "$work/new.f32" 2>&1 | head -1))"
    fi
  done
done <"$cases"
rm -f "$work/old.f32" "$work/new.f32"
echo "identity: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
