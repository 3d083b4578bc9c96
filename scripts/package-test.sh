#!/usr/bin/env bash
# The disc as a user gets it: validates the menu entry and the AppStream metadata, builds the
# Debian package, installs it with apt-get, starts the program from its menu entry under Xvfb
# (the window, a screenshot of the blob field, its icon and its sound are checked), then removes
# and purges the package and checks that nothing it installed is left.
# Usage: scripts/package-test.sh [BUILD_DIR]   (a configured build tree; default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
src=$PWD
[ -f "$build/CMakeCache.txt" ] || { echo "package-test: $build is not a configured build tree" >&2; exit 2; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
failures=0
passes=0
check() {  # check NAME COMMAND...: runs the command, reports PASS or FAIL (with its output) and goes on
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "PASS $name"
    passes=$((passes + 1))
  else
    echo "FAIL $name"
    [ -z "$out" ] || sed 's/^/  /' <<<"$out"
    failures=$((failures + 1))
  fi
}
installed() { dpkg-query -W -f='${Status}' ravelnote 2>/dev/null | grep -q "install ok installed"; }

echo "== package: build, validate, install, start, remove"
cmake --build "$build" --target ravelnote rntune ravelnote_install_data >/dev/null

# The Xvfb, openbox and temp directory of the shared helpers; our clean-up also purges the package
# if the script stops while it is installed.
. scripts/lib-display.sh
finish() {
  cleanup
  if [ -n "${we_installed:-}" ] && installed; then $SUDO apt-get purge -y -qq ravelnote >/dev/null 2>&1 || true; fi
}
trap finish EXIT

# --- the install tree: validators see the files as they are installed
stage=$tmp/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
check "desktop entry is valid" desktop-file-validate "$stage/usr/share/applications/ravelnote.desktop"
check "AppStream metadata is valid" appstreamcli validate --no-net "$stage"/usr/share/metainfo/*.metainfo.xml
# The tree as a whole: the metadata's launchable, the desktop entry and its icon belong together.
check "AppStream tree (metadata, entry, icon) is valid" appstreamcli validate-tree --no-net "$stage"

# --- the package
rm -f "$build"/ravelnote_*.deb
(cd "$build" && cpack -G DEB >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
deb=$(readlink -f "$(ls "$build"/ravelnote_*.deb)")
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KB; Depends: $depends"
# The synthesizer library rides inside the program and is loaded at run time, out of shlibdeps'
# sight: each library it needs must come with a package the disc depends on, or the disc is silent.
embedded_needs_met() {
  local lib path pkg ok=0
  for lib in $(objdump -p "$build/src/synth/rnsynth.so" | awk '/NEEDED/ {print $2}'); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ {print $NF; exit}')
    # dpkg knows a library by the path its package ships, with or without the /usr of a merged /usr
    pkg=$( (dpkg -S "$path" || dpkg -S "${path#/usr}" || dpkg -S "/usr$path") 2>/dev/null | head -1 | cut -d: -f1)
    if [ -z "$pkg" ]; then
      echo "the embedded library needs $lib, which no package provides here"
      ok=1
    elif ! tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$pkg"; then
      echo "the embedded library needs $lib ($pkg), not in Depends"
      ok=1
    fi
  done
  return $ok
}
check "package depends on what the embedded synthesizer needs" embedded_needs_met

# The licences travel with the package: Debian's machine-readable copyright file, where every
# licence a Files paragraph names has its text; a control file without stray list separators or
# placeholder addresses; the metadata naming the project's licence and no invented URLs.
copyright_file_complete() {
  local file=$tmp/copyright name
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/ravelnote/copyright >"$file" || return 1
  head -1 "$file" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' || return 1
  for name in $(awk '/^Files:/ {f=1} f && /^License:/ {print $2; f=0}' "$file" | sort -u); do
    awk -v n="$name" '/^Files:/ {f=1} /^$/ {f=0} !f && $0 == "License: " n {found=1} END {exit !found}' "$file" \
      || { echo "no text for the licence $name"; return 1; }
  done
  grep -qx 'License: MIT' "$file" && grep -qx 'License: CC-BY-4.0' "$file"
}
check "package carries the copyright file with each licence's text" copyright_file_complete
control_fields_honest() {
  local description maintainer
  description=$(dpkg-deb -f "$deb" Description)
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  if grep -q ';' <<<"$description"; then echo "Description: $description"; return 1; fi
  if grep -q 'example\.' <<<"$maintainer"; then echo "Maintainer: $maintainer"; return 1; fi
  if [ -n "$(dpkg-deb -f "$deb" Homepage)" ]; then echo "Homepage: $(dpkg-deb -f "$deb" Homepage)"; return 1; fi
}
check "package control fields: one description, a real maintainer, no placeholder homepage" control_fields_honest
metainfo_licensed() {
  local file
  file=$(ls "$stage"/usr/share/metainfo/*.metainfo.xml)
  grep -q '<project_license>MIT AND CC-BY-4.0</project_license>' "$file" && ! grep -q 'https\?://' "$file"
}
check "AppStream metadata names the licences and no placeholder URL" metainfo_licensed

# --- install
if installed; then
  echo "package-test: ravelnote is installed already; purging it first"
  $SUDO apt-get purge -y -qq ravelnote >/dev/null
fi
# Which of the package's directories exist before it comes: those must still be there after the
# purge, and no other.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$tmp/paths"
while read -r p; do [ -e "$p" ] && echo "$p"; done <"$tmp/paths" >"$tmp/present-before"
we_installed=1
$SUDO apt-get install -y -qq --no-install-recommends "$deb" >"$tmp/apt.log" 2>&1 \
  || { cat "$tmp/apt.log"; exit 1; }
check "package installs" installed
dpkg -L ravelnote >"$tmp/listed"

# --- the installed programs answer without a display
cd "$tmp"
check "ravelnote is /usr/bin/ravelnote on PATH" test "$(command -v ravelnote)" = /usr/bin/ravelnote
check "ravelnote --version without a display" \
  test "$(env -u DISPLAY -u WAYLAND_DISPLAY ravelnote --version)" = "ravelnote $version"
check "ravelnote --help without a display" \
  bash -c 'env -u DISPLAY -u WAYLAND_DISPLAY ravelnote --help | grep -q "^usage: ravelnote"'
check "rntune --version" test "$(rntune --version)" = "rntune $version"
man_pages_read() {
  local page
  for page in /usr/share/man/man6/ravelnote.6.gz /usr/share/man/man1/rntune.1.gz; do
    zcat "$page" | grep -q '^\.TH [A-Z]* [16] ' || return 1
    # groff reads them without a warning, where it is installed
    if command -v groff >/dev/null; then
      [ -z "$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)" ] || return 1
    fi
  done
}
check "manual pages ravelnote(6) and rntune(1) read cleanly" man_pages_read

# A musician on the installed system: the manual's examples, run in a folder of one's own on a
# copy of an installed example tune, and the docs' small tune, both finding the instrument
# library where the package put it.
man_examples_run() {
  local dir=$tmp/musician
  mkdir -p "$dir" && cp /usr/share/doc/ravelnote/examples/tune3.rtune "$dir/" || return 1
  zcat /usr/share/man/man1/rntune.1.gz |
    awk '/^\.SH EXAMPLES/ {f=1} /^\.SH SEE ALSO/ {f=0} f && /^\.nf/ {c=1; next} /^\.fi/ {c=0} f && c' |
    sed 's/\\-/-/g' >"$dir/examples.sh"
  [ "$(grep -c rntune "$dir/examples.sh")" -ge 3 ] || { echo "no examples in the manual"; return 1; }
  (cd "$dir" && env -u RAVELNOTE_LIB bash -e examples.sh >"$dir/log" 2>&1) || { cat "$dir/log"; return 1; }
}
check "rntune(1)'s examples run on an installed example with the installed library" man_examples_run
docs_example_builds() {
  awk '/^## A complete small tune/ {f=1; next} /^## / {f=0} f' /usr/share/doc/ravelnote/docs/tune-source.md |
    sed 's/^    //' >"$tmp/small.rtune"
  env -u RAVELNOTE_LIB rntune build "$tmp/small.rtune" -o "$tmp/small.rnt" &&
    rntune render "$tmp/small.rnt" -o "$tmp/small.flac" >/dev/null
}
check "the docs' small tune builds from the installed library" docs_example_builds

# --- the menu entry starts the disc
entry=/usr/share/applications/ravelnote.desktop
exec_line=$(sed -n 's/^Exec=//p' "$entry" | sed 's/ *%[fFuUick]//g')
icon_name=$(sed -n 's/^Icon=//p' "$entry")
# SDL's disk audio driver catches what the disc plays; the synthesizer library goes to our $tmp.
# shellcheck disable=SC2086  # the Exec line is a command line
SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$tmp/audio.raw" TMPDIR="$tmp" $exec_line 2>"$tmp/err" &
pid=$!
wid=$(timeout 20 xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1 || true)
if [ -z "$wid" ]; then
  echo "FAIL the installed disc shows a window"; cat "$tmp/err"
  exit 1
fi
sleep 3  # the blobs move and the first tune plays a while
eval "$(xdotool getwindowgeometry --shell "$wid")"
check "window is 353 x 309 (got ${WIDTH} x ${HEIGHT})" test "$WIDTH x $HEIGHT" = "353 x 309"
import -window "$wid" "$tmp/shot.png"
# The blob field's colours run from magenta to black: a lit field has red and blue, no green.
read -r red green blue < <(convert "$tmp/shot.png" -crop 353x268+0+0 +repage \
  -format '%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]\n' info:)
echo "blob field mean red $red, green $green, blue $blue"
check "blob field is lit magenta, not black" \
  awk -v r="$red" -v g="$green" -v b="$blue" 'BEGIN {exit !(r > 0.05 && b > 0.05 && g < 0.01)}'

# The icon the window shows (its 32 x 32 image in _NET_WM_ICON) is, pixel for pixel, the installed
# 32 x 32 icon of the menu entry.
icon_matches_window() {
  local png=/usr/share/icons/hicolor/32x32/apps/$icon_name.png
  [ -f "$png" ] || return 1
  xprop -id "$wid" -f _NET_WM_ICON 32c _NET_WM_ICON | tr -d ' ' | cut -d= -f2 | tr ',' '\n' | awk '
    { v[NR] = $1 }
    END {  # images one after another: width, height, then ARGB pixels
      for (i = 1; i + 1 <= NR; i += 2 + v[i] * v[i + 1]) {
        if (v[i] != 32 || v[i + 1] != 32) continue
        for (k = 0; k < 1024; k++) {
          p = v[i + 2 + k]
          printf "%d %d %d %d\n", int(p / 65536) % 256, int(p / 256) % 256, p % 256, int(p / 16777216) % 256
        }
      }
    }' >"$tmp/window-icon"
  convert "$png" -depth 8 rgba:- | od -An -v -tu1 -w4 | awk '{print $1, $2, $3, $4}' >"$tmp/file-icon"
  [ -s "$tmp/window-icon" ] && cmp -s "$tmp/window-icon" "$tmp/file-icon"
}
check "installed icon is the window's icon" icon_matches_window

# Sound: the first tune reaches the audio device (a missing library would leave the disc silent).
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
check "disc ends with status 0 on SIGTERM" test "$status" = 0
rms=$(sox -t raw -r 44100 -e signed -b 16 -c 2 "$tmp/audio.raw" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
seconds=$(( $(stat -c %s "$tmp/audio.raw") / 176400 ))
echo "sound: ${seconds} s caught, RMS amplitude ${rms:-none}"
check "disc plays the first tune" awk -v r="${rms:-0}" -v s="$seconds" 'BEGIN {exit !(s >= 2 && r > 0.01)}'
cd "$src"

# --- remove, then purge: nothing the package installed stays
$SUDO apt-get remove -y -qq ravelnote >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; exit 1; }
files_gone() {
  local p left=0
  while read -r p; do
    if [ -e "$p" ] && [ ! -d "$p" ]; then echo "  left behind: $p"; left=1; fi
  done <"$tmp/listed"
  return $left
}
check "apt-get remove leaves none of the package's files" files_gone
# With no configuration files the removal forgets the package whole, and there is nothing to purge.
if dpkg-query -W ravelnote >/dev/null 2>&1; then
  $SUDO apt-get purge -y -qq ravelnote >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; exit 1; }
fi
dirs_gone() {
  local p left=0
  while read -r p; do
    if [ -e "$p" ] && ! grep -qxF "$p" "$tmp/present-before"; then echo "  left behind: $p"; left=1; fi
  done <"$tmp/listed"
  return $left
}
check "apt-get purge leaves none of the package's directories" dirs_gone
check "dpkg knows the package no more" bash -c '! dpkg-query -W ravelnote >/dev/null 2>&1'
we_installed=""

echo "package: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
