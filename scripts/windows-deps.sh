#!/usr/bin/env bash
# Builds the Windows (x86-64, mingw-w64) libraries that ravelnote.exe and its tests link statically:
# SDL2, FreeType, SDL2_ttf and GoogleTest, all from Debian's own source packages, into a prefix
# that is kept between runs.
#
#   scripts/windows-deps.sh [PREFIX]      default: $RAVELNOTE_WIN_DEPS, else /work/win-deps
#
# Idempotent: a prefix whose stamp names the same source versions and the same script is left as it
# is. Nothing is fetched from outside Debian: the sources come through `apt-get source` (a deb-src
# entry mirroring the machine's own Debian source is added when there is none) and GoogleTest's
# from the googletest package's /usr/src tree.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-${RAVELNOTE_WIN_DEPS:-/work/win-deps}}
toolchain=$here/cmake/mingw-w64-x86_64.cmake
jobs=${RAVELNOTE_JOBS:-$(nproc)}

# The source packages and the versions that the machine would install as binaries: the Windows
# build uses the same library versions as the Linux one.
src_packages=(libsdl2 freetype libsdl2-ttf)
bin_of_libsdl2=libsdl2-dev
bin_of_freetype=libfreetype-dev
bin_of_libsdl2_ttf=libsdl2-ttf-dev

candidate() { apt-cache policy "$1" | awk '/Candidate:/ {print $2; exit}'; }

stamp_text() {
  for p in "${src_packages[@]}"; do
    local var="bin_of_${p//-/_}"
    echo "$p $(candidate "${!var}")"
  done
  echo "googletest $(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo none)"
  sha256sum "$0" "$toolchain" | awk '{print $1}'
}

want=$(stamp_text)
if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$want" ]; then
  echo "windows deps: $prefix is up to date"
  exit 0
fi

# A deb-src entry for each Debian source the machine already has, same suites and components.
ensure_deb_src() {
  if apt-get source --print-uris -qq libsdl2 >/dev/null 2>&1; then return 0; fi
  local list=/etc/apt/sources.list.d/ravelnote-deb-src.sources
  local found=0
  : >"$list.tmp"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$list" ] || continue
    # deb822 stanzas: copy those of Debian's archive with Types: deb-src.
    awk 'BEGIN { RS=""; ORS="\n\n" }
         /URIs:[^\n]*debian/ && /Types:[^\n]*deb/ && !/disabled/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$list.tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb [^#]*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      >/etc/apt/sources.list.d/ravelnote-deb-src.list || true
  fi
  [ -s "$list.tmp" ] && found=1
  if [ "$found" = 1 ]; then mv "$list.tmp" "$list"; else rm -f "$list.tmp"; fi
  apt-get update -qq
}

ensure_deb_src

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"

cd "$work"
for p in "${src_packages[@]}"; do
  var="bin_of_${p//-/_}"
  # Run by root, apt warns that its sandbox user cannot write here: harmless.
  apt-get source -qq "$p=$(candidate "${!var}")" >/dev/null 2>&1 ||
    apt-get source -qq "$p" >/dev/null
done

common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DRAVELNOTE_WIN_DEPS="$prefix" -DBUILD_SHARED_LIBS=OFF)

build() {  # build NAME SOURCE_DIR [cmake options...]
  local name=$1 src=$2
  shift 2
  echo "== windows deps: $name"
  cmake -S "$src" -B "$work/build-$name" "${common[@]}" "$@" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log"; exit 1; }
  cmake --build "$work/build-$name" -j"$jobs" >>"$work/$name.log" 2>&1 ||
    { tail -50 "$work/$name.log"; exit 1; }
  cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1
}

# SDL2 with what the program uses: video (GDI window surface), audio (WASAPI, DirectSound, winmm,
# the disk and dummy drivers), events and timers. No joysticks, haptics, sensors, GPU APIs or tests.
build sdl2 "$work"/libsdl2-[0-9]*/ -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL_TESTS=OFF \
  -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_POWER=OFF \
  -DSDL_XINPUT=OFF -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF -DSDL_RENDER_D3D=OFF \
  -DSDL_CCACHE=OFF
build freetype "$work"/freetype-[0-9]*/ -DFT_DISABLE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
  -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
build sdl2_ttf "$work"/libsdl2-ttf-[0-9]*/ -DSDL2TTF_VENDORED=OFF -DSDL2TTF_HARFBUZZ=OFF \
  -DSDL2TTF_SAMPLES=OFF -DSDL2TTF_INSTALL=ON
# GoogleTest: the source tree that Debian's googletest package installs.
build googletest /usr/src/googletest -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON

echo "$want" >"$prefix/.stamp"
echo "windows deps: built into $prefix"
