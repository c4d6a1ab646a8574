#!/usr/bin/env bash
# configure.sh <build folder> [cmake arguments]: configures the folder with CMake unless
# the folder is configured already and every argument is a -DNAME=VALUE (or -DNAME:TYPE=VALUE)
# that its cache holds with that value. Otherwise CMake configures again only if it finds that a
# CMakeLists.txt or another file it read has changed, as every build does.
set -euo pipefail
[ $# -ge 1 ] && [ -n "$1" ] || { echo "usage: $0 <build folder> [cmake arguments]" >&2; exit 2; }
build=$1
shift
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Succeeds when the folder's cache and build files already say what the arguments ask.
configured() {
  [ -f "$build/CMakeCache.txt" ] || return 1
  # A first configure that failed leaves a cache without build files.
  [ -f "$build/Makefile" ] || [ -f "$build/build.ninja" ] || return 1
  local -A want=()
  local a rest key line name found=0
  for a in "$@"; do
    case $a in
      -D?*=*)
        rest=${a#-D}
        key=${rest%%=*}
        [ -n "${key%%:*}" ] || return 1
        want[${key%%:*}]=${rest#*=} # of two values for one name the last counts, as in CMake
        ;;
      *) return 1 ;; # any other argument (-G, -U, --fresh, ...): CMake's to judge
    esac
  done
  [ ${#want[@]} -gt 0 ] || return 0
  while IFS= read -r line; do
    case $line in '#'* | '//'* | '') continue ;; esac
    key=${line%%=*}
    name=${key%%:*}
    [ -n "$name" ] && [ -n "${want[$name]+set}" ] || continue
    [ "${line#*=}" = "${want[$name]}" ] || return 1
    found=$((found + 1))
  done <"$build/CMakeCache.txt"
  # A name the cache does not hold yet.
  [ "$found" -eq ${#want[@]} ]
}

if ! configured "$@"; then
  exec cmake -S "$root" -B "$build" "$@"
fi
# A Makefile knows only the targets it was generated with, and generates itself again only when
# one of them is built: let CMake check it first, so that a target added since can be named.
# (Ninja checks build.ninja before any target.)
if [ -f "$build/Makefile" ]; then
  cmake --build "$build" --target cmake_check_build_system
fi
