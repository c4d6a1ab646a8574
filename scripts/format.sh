#!/usr/bin/env bash
# Formats our own sources in place: the C++ with clang-format (.clang-format), web/ with prettier
# (web/.prettierrc.json). `--check` changes nothing, lists the files that differ and exits 1.
# whisper.cpp, node_modules and build folders are never touched.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

command -v clang-format >/dev/null || { echo "format: clang-format is missing (run scripts/setup.sh)" >&2; exit 2; }
prettier=web/node_modules/.bin/prettier
[ -x "$prettier" ] || { echo "format: $prettier is missing: run 'npm ci' in web/ (the build does it)" >&2; exit 2; }

# Tracked and new files alike, so a file not yet added is checked too.
cxx_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -co --exclude-standard -- '*.cpp' '*.cc' '*.h' '*.hpp'
  else
    find . \( -name node_modules -o -name 'build*' -o -name .git \) -prune -o -type f \
      \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -printf '%P\0'
  fi | grep -zv -E '(^|/)(node_modules|build[^/]*|_deps)/' || true
}

jobs=$(nproc)
if [ "$check" = 1 ]; then
  # One clang-format per file, so the failing ones can be named.
  cxx_bad=$(cxx_sources | xargs -0 -r -n 1 -P "$jobs" sh -c \
    'clang-format --dry-run -Werror "$1" >/dev/null 2>&1 || printf "%s\n" "$1"' sh | sort)
  web_bad=$(cd web && "./node_modules/.bin/prettier" --list-different . | sed 's|^|web/|' | sort) ||
    [ $? -eq 1 ] || { echo "format: prettier failed" >&2; exit 2; }
  if [ -n "$cxx_bad$web_bad" ]; then
    echo "format-check: these files are not formatted (run scripts/format.sh):"
    printf '%s\n' "$cxx_bad" "$web_bad" | sed -e '/^$/d' -e 's/^/  /'
    exit 1
  fi
  echo "format-check: all files formatted"
else
  cxx_sources | xargs -0 -r -n 8 -P "$jobs" clang-format -i
  (cd web && "./node_modules/.bin/prettier" --write --log-level warn .)
fi
