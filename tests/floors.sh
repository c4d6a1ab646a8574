#!/bin/sh
# Fails when a file of a floor includes a header of a higher floor: each floor sees only the floors
# below it (common -> core -> audio -> transcribe -> desktop -> server).
# usage: tests/floors.sh [SOURCE_DIR]
cd "${1:-$(dirname "$0")/..}" || exit 2
floor() {
  case "$1" in
    common) echo 1 ;; core) echo 2 ;; audio) echo 3 ;; transcribe) echo 4 ;; desktop) echo 5 ;; server) echo 6 ;;
    *) echo 0 ;;
  esac
}
status=0
for dir in common core audio transcribe desktop server; do
  own=$(floor "$dir")
  # Every quoted include of the floor's sources: "file:line:#include "floor/...""
  for hit in $(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$dir" \
                 --include='*.h' --include='*.cpp' --include='*.in' | tr -d ' \t'); do
    target=$(printf '%s' "$hit" | sed -E 's/.*include"([a-z_]+)\/$/\1/')
    to=$(floor "$target")
    if [ "$to" -gt "$own" ]; then
      echo "${hit%%:#*}: $dir includes from $target, a higher floor"
      status=1
    fi
  done
done
[ "$status" = 0 ] && echo "every include stays on its floor or below"
exit $status
