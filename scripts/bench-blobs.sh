#!/usr/bin/env bash
# Builds and runs the blob-field benchmark; prints how many times faster the fast path draws a
# frame than the straightforward loop, and fails when that is below MIN_RATIO (default 8).
#   BUILD_DIR  build directory (default: <repo>/build/bench-blobs); an existing one is reused
#   REPETITIONS  benchmark repetitions whose medians are compared (default 5)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-${ROOT}/build/bench-blobs}"
MIN_RATIO="${MIN_RATIO:-8}"
REPETITIONS="${REPETITIONS:-5}"

if [ ! -f "${BUILD_DIR}/CMakeCache.txt" ]; then
  cmake -S "${ROOT}" -B "${BUILD_DIR}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAVELNOTE_BUILD_BENCH=ON >/dev/null
fi
# Two jobs at most: the machine is shared. The build log is shown only when the build fails.
if ! build_log="$(cmake --build "${BUILD_DIR}" --target rn_blobs_bench -j2 2>&1)"; then
  echo "${build_log}" >&2
  echo "bench-blobs: building rn_blobs_bench failed" >&2
  exit 1
fi

bench="$(find "${BUILD_DIR}" -type f -name rn_blobs_bench -perm -u+x | head -n 1)"
output="$("${bench}" --benchmark_repetitions="${REPETITIONS}" --benchmark_report_aggregates_only=true \
  --benchmark_filter='BM_(Reference|FastPath|PortableKernel)$')"
echo "${output}"

ratio="$(sed -n 's/^fast-path speed-up: \([0-9.]*\)x.*/\1/p' <<<"${output}")"
if [ -z "${ratio}" ]; then
  echo "bench-blobs: no speed-up figure in the benchmark output" >&2
  exit 1
fi
if awk -v r="${ratio}" -v m="${MIN_RATIO}" 'BEGIN { exit !(r < m) }'; then
  echo "bench-blobs: fast path only ${ratio}x faster, below ${MIN_RATIO}x" >&2
  exit 1
fi
echo "bench-blobs: fast path ${ratio}x faster than the straightforward loop (at least ${MIN_RATIO}x required)"
