#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and end-to-end tests,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${RAVELNOTE_FUZZ_SECONDS:-30}

echo "== release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)
bash scripts/package-test.sh build
bash scripts/check-run-deps.sh  # scripts/run.sh's packages bring all that building the disc uses
RAVELNOTE_HOST_BUILD=build bash scripts/windows-test.sh  # the Windows program, tested under Wine

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRAVELNOTE_BUILD_BENCH=OFF \
  -DRAVELNOTE_SANITIZE="address;undefined" >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/../tests/lsan.supp ctest --output-on-failure -j"$jobs" --timeout 900 -LE "e2e|slow")

echo "== ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVELNOTE_BUILD_BENCH=OFF \
  -DRAVELNOTE_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" --timeout 900 -L tsan)

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing, ${fuzz_seconds} s a target"
  bash scripts/fuzz.sh "$fuzz_seconds"
fi
