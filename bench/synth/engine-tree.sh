# Sourced by bench/synth/compare.sh and scripts/synth-identity.sh: builds the synthesizer engine
# of a source tree (this one, or a git worktree at an earlier commit) and the engine harness
# against it, so two engines run the same blocks side by side.
#
# RN_SYNTH_WORK (default build-synth-compare) holds the worktrees and their builds.

RN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
RN_SYNTH_WORK=${RN_SYNTH_WORK:-$RN_ROOT/build-synth-compare}
RN_JOBS=${RN_JOBS:-2}
mkdir -p "$RN_SYNTH_WORK"
RN_SYNTH_WORK=$(cd "$RN_SYNTH_WORK" && pwd)

# rn_worktree COMMIT: prints the path of a worktree checked out at COMMIT (made once).
rn_worktree() {
  local commit dir
  commit=$(git -C "$RN_ROOT" rev-parse --short=9 "$1") || return 1
  dir=$RN_SYNTH_WORK/tree-$commit
  if [ ! -e "$dir/.git" ]; then
    git -C "$RN_ROOT" worktree add --detach "$dir" "$commit" >/dev/null 2>&1 || return 1
  fi
  echo "$dir"
}

# rn_build_engine TREE BUILD_DIR: the engine and tune libraries of TREE, Release, and
# BUILD_DIR/engine_harness linked against them. Extra targets may follow (rntune).
# RN_ENGINE_CXXFLAGS go to every compile (-DRN_SYNTH_NO_V3: the baseline kernels only).
rn_build_engine() {
  local tree=$1 build=$2
  shift 2
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELNOTE_BUILD_TESTS=OFF \
    -DRAVELNOTE_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS=${RN_ENGINE_CXXFLAGS:-}" >/dev/null || return 1
  cmake --build "$build" -j"$RN_JOBS" --target rn_synth_engine rn_tune "$@" >/dev/null || return 1
  "${CXX:-c++}" -std=c++20 -O2 -I"$tree/src" -I"$tree/bench/synth" \
    "$RN_ROOT/bench/synth/engine_harness.cc" \
    "$build/src/synth/librn_synth_engine.a" "$build/src/tune/librn_tune.a" \
    -o "$build/engine_harness" || return 1
}

# rn_same_singer TREE: the singer of this working tree in TREE, whose render it then shares
# (the singer changes on its own schedule; an engine comparison is about the rest).
rn_same_singer() {
  cp "$RN_ROOT/src/synth/singer.cc" "$RN_ROOT/src/synth/singer.h" "$1/src/synth/"
}
