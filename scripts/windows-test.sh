#!/usr/bin/env bash
# Builds the Windows program from this tree with mingw-w64 and tests it under Wine: the libraries
# (scripts/windows-deps.sh, cached), the host tools from a Linux build, the cross build, its
# binaries' imports and exports, the Windows unit tests and the end-to-end start under Xvfb.
#
#   RAVELNOTE_WIN_DEPS   prefix of the Windows libraries   (default /work/win-deps)
#   RAVELNOTE_HOST_BUILD Linux build directory to take tools from (default build-win-host)
#   RAVELNOTE_WIN_BUILD  the cross build directory          (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
deps=${RAVELNOTE_WIN_DEPS:-/work/win-deps}
host=${RAVELNOTE_HOST_BUILD:-build-win-host}
win=${RAVELNOTE_WIN_BUILD:-build-win}
jobs=${RAVELNOTE_JOBS:-$(nproc)}

echo "== windows: libraries"
bash scripts/windows-deps.sh "$deps"

echo "== windows: host tools"
[ -f "$host/build.ninja" ] || cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$host" -j"$jobs" --target rntune embed_image rn_reference

echo "== windows: cross build"
cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVELNOTE_BUILD_BENCH=OFF \
  -DRAVELNOTE_WIN_DEPS="$deps" -DRAVELNOTE_HOST_TOOLS="$PWD/$host" >/dev/null
# Wine keeps its own prefix in the build directory; no Mono or Gecko installer is wanted.
export WINEPREFIX="$PWD/$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cmake --build "$win" -j"$jobs"

echo "== windows: imports and exports"
objdump=x86_64-w64-mingw32-objdump
# Nothing but DLLs that every Windows has.
system_dlls='^(kernel32|user32|gdi32|winmm|imm32|ole32|oleaut32|version|advapi32|setupapi|shell32|msvcrt|ws2_32|cfgmgr32|hid|dinput8|dxgi|d3d11|d3d9|xinput1_4|uxtheme|comdlg32|comctl32)\.dll$'
for bin in "$win/src/app/ravelnote.exe" "$win/src/synth/rnsynth.dll"; do
  imports=$($objdump -p "$bin" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
  foreign=$(grep -Ev "$system_dlls" <<<"$imports" || true)
  if [ -n "$foreign" ]; then
    echo "$bin needs DLLs that Windows does not have: $foreign" >&2
    exit 1
  fi
  echo "$(basename "$bin") imports: $(tr '\n' ' ' <<<"$imports")"
done
exports=$($objdump -p "$win/src/synth/rnsynth.dll" | awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^[ \t]*\[/ {print $NF} on && !/^[ \t]*\[/ {on=0}' | sort | tr '\n' ' ')
if [ "$exports" != "Close DoTick FadeOut GetTime Init Play Stop " ]; then
  echo "rnsynth.dll exports '$exports', not the seven entry points" >&2
  exit 1
fi
echo "rnsynth.dll exports: $exports"

echo "== windows: tests under Wine"
# One Wine session for all the tests, started here with its output elsewhere: a wineserver that a
# test started would hold ctest's output pipe open after the test ends. It ends by itself 30 s
# after the last Wine process.
wineserver -p 30
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
# The suites that run under Wine and the Windows tests (the tune checks run on Linux).
status=0
(cd "$win" && ctest --output-on-failure --timeout 600 -j1 -L "windows|blobs") || status=$?
exit $status
