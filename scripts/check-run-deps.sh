#!/usr/bin/env bash
# Does `scripts/install-deps.sh --run` bring everything that building the disc uses? Configures the
# build as scripts/run.sh does, takes every file that its build rules name (compilers, tools,
# libraries), and checks that the package owning each is a run package, one they depend on, or an
# essential one. Prints the files whose package only the test set brings; exit 1 if there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake -S . -B "$tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELNOTE_BUILD_TESTS=OFF \
  -DRAVELNOTE_BUILD_BENCH=OFF >/dev/null
mapfile -t run < <(bash scripts/install-deps.sh --list-run)
{
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances "${run[@]}" | grep -v '^ '
  dpkg-query -W -f='${Package} ${Essential}\n' | awk '$2 == "yes" {print $1}'
} | sed 's/:.*//; s/[<>]//g' | sort -u >"$tmp/allowed"
missing=0
grep -ohE '/usr/[^;:" ]+' "$tmp/build/build.ninja" "$tmp"/build/CMakeFiles/rules.ninja | sort -u |
  while read -r file; do [ -f "$file" ] && echo "$file"; done >"$tmp/found"
mapfile -t found <"$tmp/found"
# dpkg -S answers "package[, package...]: path" for each file a package owns.
while IFS= read -r line; do
  owners=${line%%: /*}
  ok=0
  for owner in ${owners//,/ }; do grep -qxF "${owner%%:*}" "$tmp/allowed" && ok=1; done
  if ((!ok)); then
    echo "check-run-deps: ${line#*: } comes with $owners, which install-deps.sh --run does not bring"
    missing=1
  fi
done < <(dpkg -S "${found[@]}" 2>/dev/null || true)
((missing)) || echo "check-run-deps: the run packages bring every file the disc's build uses (${#found[@]} files)"
exit "$missing"
