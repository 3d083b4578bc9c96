#!/usr/bin/env bash
# Installs what is missing, builds the disc and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELNOTE_BUILD_TESTS=OFF -DRAVELNOTE_BUILD_BENCH=OFF >/dev/null
cmake --build build --target ravelnote
exec ./build/src/app/ravelnote
