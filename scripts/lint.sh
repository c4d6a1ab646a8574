#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over our own C++ as the build compiles it (the build
# folder's compile_commands.json), in parallel, and fails on any finding. Headers are checked as
# the sources that include them; only our own are reported, never whisper.cpp's, Boost's or the
# build's generated ones.
# usage: scripts/lint.sh [file.cpp ...]   (default: every source of ours in the build)
# BUILD (build folder, default build) and JOBS (default nproc) come from the environment.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

build=${BUILD:-build}
jobs=${JOBS:-$(nproc)}
db="$build/compile_commands.json"
command -v clang-tidy >/dev/null || { echo "lint: clang-tidy is missing (run scripts/setup.sh --test)" >&2; exit 2; }
[ -f "$db" ] || { echo "lint: $db is missing: build first (make build)" >&2; exit 2; }

ours='(common|core|audio|transcribe|desktop|server|tests|bench)'
if [ $# -gt 0 ]; then
  files=()
  for f in "$@"; do files+=("$(realpath -- "$f")"); done
else
  # The sources the build compiles, less what it generates and what it fetches.
  mapfile -t files < <(python3 -c '
import json, re, sys
root, ours = sys.argv[1], re.compile(sys.argv[2])
for e in json.load(open(sys.argv[3])):
    if ours.match(e["file"]): print(e["file"])
' "$root" "^$root/$ours/" "$db" | sort -u)
fi
[ ${#files[@]} -gt 0 ] || { echo "lint: no sources to check in $db" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export LINT_DB="$build" LINT_FILTER="^$root/$ours/" LINT_OUT="$out"
# One clang-tidy per source; each one's report is printed whole, without the count of the
# warnings it suppressed outside our code.
printf '%s\0' "${files[@]}" | xargs -0 -r -n 1 -P "$jobs" bash -c '
  f=$1
  log="$LINT_OUT/$(printf %s "$f" | tr / _).log"
  if clang-tidy -p "$LINT_DB" --quiet --header-filter="$LINT_FILTER" "$f" >"$log" 2>&1; then rc=0; else rc=$?; fi
  grep -Ev "^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$" "$log" || true
  [ "$rc" = 0 ] || touch "$log.failed"
  exit 0' bash

failed=$(find "$out" -name '*.failed' | wc -l)
if [ "$failed" -gt 0 ]; then
  # A header's finding is reported by every source that includes it: the list names each once.
  echo "lint: findings in ${failed} of ${#files[@]} sources; each place once:"
  cat "$out"/*.log | grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): ' | sed "s|^$root/||" | sort -u | sort -t: -k1,1 -k2,2n -k3,3n
  exit 1
fi
echo "lint: ${#files[@]} sources, no findings"
