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
# Prettier keeps the files it found formatted (by content, with its version and options) and
# reads only the others again. The list is this checkout's, in web/node_modules, which `npm ci`
# clears; when prettier says anything about it or a file, the check runs again without it.
prettier_cache=web/node_modules/.cache/prettier/lexaro-$(pwd | sha256sum | cut -c1-16)
prettier_list() {
  (cd web && "./node_modules/.bin/prettier" "$@" .) | sed 's|^|web/|' | sort
}
if [ "$check" = 1 ]; then
  # clang-format over a batch of files at a time; a batch that fails is checked again file by
  # file, so the failing ones can be named.
  cxx_bad=$(cxx_sources | xargs -0 -r -n 16 -P "$jobs" sh -c \
    'clang-format --dry-run -Werror "$@" >/dev/null 2>&1 && exit 0
     for f; do clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || printf "%s\n" "$f"; done' sh | sort)
  errors=$(mktemp)
  trap 'rm -f "$errors"' EXIT
  if web_bad=$(prettier_list --list-different --cache --cache-location "../$prettier_cache" 2>"$errors"); [ $? -gt 1 ] || [ -s "$errors" ]; then
    rm -f "$prettier_cache"
    web_bad=$(prettier_list --list-different) || [ $? -eq 1 ] || { echo "format: prettier failed" >&2; exit 2; }
  fi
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
