#!/usr/bin/env bash
# How long the README's two commands take to reach the program when nothing is to be rebuilt:
# `make run` until the server prints its address (no display, so `make run` starts lexaro-server),
# `make test` until CTest starts its first test. Run it after `make test` has built everything.
#
#   bash bench/make_start.sh            # BUILD=build, pinned to CPUS=0,1, RUNS=5 of each
#   BUILD=build-x RUNS=3 bash bench/make_start.sh
#   MEASURE=run bash bench/make_start.sh  # `make run` only (a folder that `make run` made)
#
# Settings and projects go to a temporary folder; the server listens on a free port. `make test`
# runs one quick test (TEST_FILTER) after the format check and the build, as it does before all.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD=${BUILD:-build}
CPUS=${CPUS:-0,1}
RUNS=${RUNS:-5}
MEASURE=${MEASURE:-run test}
TEST_FILTER=${TEST_FILTER:-'^json_test\.F64Test\.WritesShortestDigitsInPlainOrExponentNotation$'}
LIMIT=${LIMIT:-600}

[ -f "$BUILD/CMakeCache.txt" ] || { echo "make_start: $BUILD is not built: run 'make test BUILD=$BUILD' first" >&2; exit 2; }

tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM -- "-$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/config" "$tmp/projects"

# until_line <pattern> <command...>: runs the command pinned, in a process group of its own, and
# prints the seconds until a line of its output matches the pattern (extended regex); then ends
# the group and waits for it. Fails when the command ends (or LIMIT seconds pass) first.
until_line() {
  local pattern=$1 fifo=$tmp/out line start now
  shift
  rm -f "$fifo"
  mkfifo "$fifo"
  start=$EPOCHREALTIME
  setsid taskset -c "$CPUS" "$@" >"$fifo" 2>&1 &
  pid=$!
  local found=
  exec 3<"$fifo"
  while IFS= read -r -t "$LIMIT" line <&3; do
    if [[ $line =~ $pattern ]]; then
      now=$EPOCHREALTIME
      found=1
      break
    fi
    printf '%s\n' "$line" >>"$tmp/log"
  done
  kill -TERM -- "-$pid" 2>/dev/null || true
  cat <&3 >/dev/null || true
  exec 3<&-
  wait "$pid" 2>/dev/null || true
  pid=
  if [ -z "$found" ]; then
    echo "make_start: no line matching /$pattern/ from: $*; its output:" >&2
    tail -n 30 "$tmp/log" >&2
    return 1
  fi
  : >"$tmp/log"
  awk -v a="${start/,/.}" -v b="${now/,/.}" 'BEGIN { printf "%.2f\n", b - a }'
}

run_cmd=(env -u DISPLAY -u WAYLAND_DISPLAY -u MAKEFLAGS -u MAKELEVEL
  LEXARO_CONFIG_DIR="$tmp/config" LEXARO_PROJECTS_DIR="$tmp/projects"
  make --no-print-directory run BUILD="$BUILD" SERVER_ARGS="--listen 127.0.0.1:0")
test_cmd=(env -u MAKEFLAGS -u MAKELEVEL
  make --no-print-directory test BUILD="$BUILD" CTEST_FLAGS="-R $TEST_FILTER")

# min and median of the figures on standard input
summary() {
  sort -n | awk '{ v[NR] = $1 } END { printf "min %.2f s, median %.2f s", v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

measure() {
  local name=$1 pattern=$2
  shift 2
  # One run first, untimed, so that whatever is left to build is built and the caches are warm.
  until_line "$pattern" "$@" >/dev/null
  local figures=() i
  for ((i = 0; i < RUNS; i++)); do figures+=("$(until_line "$pattern" "$@")"); done
  printf '%-10s %s  (runs: %s)\n' "$name" "$(printf '%s\n' "${figures[@]}" | summary)" "${figures[*]}"
}

echo "make_start: BUILD=$BUILD, cores $CPUS, load $(cut -d' ' -f1-3 /proc/loadavg)"
for m in $MEASURE; do
  case $m in
    run) measure "make run" 'is serving on ' "${run_cmd[@]}" ;;
    test) measure "make test" '^ *Start +[0-9]+: ' "${test_cmd[@]}" ;;
    *) echo "make_start: MEASURE takes run and test, not $m" >&2; exit 2 ;;
  esac
done
