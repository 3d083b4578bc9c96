#!/usr/bin/env bash
# Builds the Windows program from this tree with mingw-w64 and tests it under Wine: the libraries
# (scripts/windows-deps.sh, cached), the host tools from a Linux build, the cross build, its
# binaries' imports and exports, the Windows unit tests and the end-to-end start under Xvfb.
#
#   RAVELNOTE_WIN_DEPS   prefix of the Windows libraries   (default /work/win-deps)
#   RAVELNOTE_HOST_BUILD Linux build directory to take tools from (default build-win-host)
#   RAVELNOTE_WIN_BUILD  the cross build directory          (default build-win)
#
# Wine runs in a prefix of its own in a temporary directory: one Wine session for the build (which
# draws the icon under Wine) and all the tests, ended with `wineserver -k` and removed on exit,
# also when a step fails; a process that still names the prefix after that is ended by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
deps=$(realpath -m "${RAVELNOTE_WIN_DEPS:-/work/win-deps}")
host=$(realpath -m "${RAVELNOTE_HOST_BUILD:-build-win-host}")
win=$(realpath -m "${RAVELNOTE_WIN_BUILD:-build-win}")
jobs=${RAVELNOTE_JOBS:-$(nproc)}
started=$SECONDS
step() { echo "== windows: $1 (at $((SECONDS - started)) s)"; }

wine_prefix=
end_wine() {
  [ -n "$wine_prefix" ] || return 0
  local p=$wine_prefix
  WINEPREFIX=$p wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$p timeout 30 wineserver -w >/dev/null 2>&1 || true
  # Whatever still runs with this prefix: found through its environment, ended by its PID.
  unset WINEPREFIX
  local left
  left=$(grep -lsaxF "WINEPREFIX=$p" -z /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | grep -vx "$$" || true)
  for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$p"
  wine_prefix=
}
trap end_wine EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step libraries
bash scripts/windows-deps.sh "$deps"

step "host tools"
[ -f "$host/build.ninja" ] || cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$host" -j"$jobs" --target rntune embed_image rn_reference

step "cross build"
cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVELNOTE_BUILD_BENCH=OFF \
  -DRAVELNOTE_WIN_DEPS="$deps" -DRAVELNOTE_HOST_TOOLS="$host" >/dev/null
# One Wine session, started here with its output elsewhere: a wineserver that a build step or a
# test started would hold ninja's or ctest's output pipe open after that step ends. No Mono or
# Gecko installer is wanted.
wine_prefix=$(mktemp -d "${TMPDIR:-/tmp}/ravelnote-wine.XXXXXX")
export WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
cmake --build "$win" -j"$jobs"

step "imports and exports"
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

step "tests under Wine"
# The suites that run under Wine and the Windows tests (the tune checks run on Linux).
status=0
(cd "$win" && ctest --output-on-failure --timeout 600 -j1 -L "windows|blobs") || status=$?
end_wine
step "done, status $status"
exit $status
