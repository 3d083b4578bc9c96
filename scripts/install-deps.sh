#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Ravelnote need (with --run,
# only what building and running the disc needs). Idempotent.
set -euo pipefail

# Building and running the disc: the compiler and build tools, SDL2 with its fonts, X11 (window
# hints), zlib (the icons), what rntune, which compiles the tunes during the build, links, and
# what cpack needs to make the Debian package.
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config dpkg-dev file
  libsdl2-dev libsdl2-ttf-dev libfontconfig-dev fonts-dejavu-core
  libx11-dev libxext-dev libxfixes-dev zlib1g-dev
  libsndfile1-dev libebur128-dev libsamplerate0-dev
)
# Testing it as well: unit tests and benchmarks, the Windows cross build under Wine, the sanitizers
# and fuzzers, the real window under Xvfb, sound measurement and the speech recognizer, packaging.
TEST_PACKAGES=(
  git
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev wine wine64
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  libxtst-dev
  xvfb xdotool openbox x11-utils x11-apps imagemagick
  sox espeak-ng pocketsphinx pocketsphinx-en-us
  desktop-file-utils appstream
)

case "${1:-}" in
  --run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  --list-run) printf '%s\n' "${RUN_PACKAGES[@]}"; exit 0 ;;
  "") PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [--run | --list-run]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
