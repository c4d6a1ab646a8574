#!/usr/bin/env bash
# The decisions of the steps `make run` and `make test` take before building: what
# scripts/setup.sh installs (with dpkg-query, apt-get, node and npm stood in by scripts on PATH
# that report a given state and log their calls) and when scripts/configure.sh runs CMake (with a
# stand-in cmake and build folders made by hand). The scripts are copied into a scratch tree, so
# nothing of the checkout is touched.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect <what> <wanted> <got>
expect() {
  if [ "$2" != "$3" ]; then fail "$1: wanted [$2], got [$3]"; fi
}

# The stand-ins. dpkg-query knows the packages of FAKE_DPKG ("name status" lines, a name twice
# for two architectures) and answers -W with the format it is given, as dpkg-query does.
bin=$tmp/bin
mkdir -p "$bin"
cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
[ "$1" = -W ] || exit 2
format=${2#-f=}
shift 2
echo "dpkg-query $*" >>"$FAKE_LOG"
rc=0
for p in "$@"; do
  hit=0
  while read -r name status; do
    [ "$name" = "$p" ] || continue
    hit=1
    line=${format//'${Package}'/$name}
    line=${line//'${db:Status-Status}'/$status}
    printf "${line//%/%%}"
  done <<<"$FAKE_DPKG"
  if [ "$hit" = 0 ]; then echo "dpkg-query: no packages found matching $p" >&2; rc=1; fi
done
exit $rc
EOF
for tool in apt-get npm cmake; do
  printf '#!/usr/bin/env bash\necho "%s $*" >>"$FAKE_LOG"\n' "$tool" >"$bin/$tool"
done
printf '#!/usr/bin/env bash\n[ "$1" = --version ] && echo "$FAKE_NODE"\n' >"$bin/node"
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$bin/sudo"
chmod +x "$bin"/*
export PATH="$bin:$PATH" FAKE_LOG=$tmp/log FAKE_NODE=v20.19.0

tree=$tmp/tree
mkdir -p "$tree/scripts" "$tree/node_modules"
cp "$src/scripts/setup.sh" "$src/scripts/configure.sh" "$tree/scripts/"
echo '{"lockfileVersion": 3}' >"$tree/package-lock.json"

# The package names the script asks about, in its order (from its first query).
: >"$FAKE_LOG"
FAKE_DPKG='' bash "$tree/scripts/setup.sh" --test >/dev/null 2>&1 || true
read -r -a all <<<"$(sed -n 's/^dpkg-query //p' "$FAKE_LOG")"
[ ${#all[@]} -gt 40 ] || fail "setup.sh asked about ${#all[@]} packages"
expect "one dpkg-query for all packages" 1 "$(grep -c '^dpkg-query' "$FAKE_LOG")"

# installed_but <name status>...: FAKE_DPKG with every package installed but those given.
installed_but() {
  local p line out=
  for p in "${all[@]}"; do
    line="$p installed"
    for o in "$@"; do [ "${o%% *}" = "$p" ] && line=$o; done
    [ "${line#* }" = absent ] || out+="$line"$'\n'
  done
  printf '%s' "$out"
}

# Packages: one not installed, one dpkg has never seen, one removed with its configuration kept,
# and one installed for one of two architectures (not missing).
first=${all[0]} second=${all[1]} third=${all[2]} fourth=${all[3]}
test_only=${all[${#all[@]} - 1]}
FAKE_DPKG=$(installed_but "$first not-installed" "$second absent" "$third config-files" "$test_only not-installed")
FAKE_DPKG+=$'\n'"$fourth not-installed"
export FAKE_DPKG
: >"$FAKE_LOG"
bash "$tree/scripts/setup.sh" >/dev/null 2>&1 || fail "setup.sh with missing packages failed"
expect "apt-get calls" "apt-get update -qq|apt-get install -y -qq --no-install-recommends $first $second $third" \
  "$(grep '^apt-get' "$FAKE_LOG" | paste -sd '|')"
: >"$FAKE_LOG"
bash "$tree/scripts/setup.sh" --test >/dev/null 2>&1 || fail "setup.sh --test with missing packages failed"
expect "apt-get install with --test" "apt-get install -y -qq --no-install-recommends $first $second $third $test_only" \
  "$(grep '^apt-get install' "$FAKE_LOG")"

FAKE_DPKG=$(installed_but)
: >"$FAKE_LOG"
bash "$tree/scripts/setup.sh" --test >/dev/null 2>&1 || fail "setup.sh with everything installed failed"
expect "apt-get with everything installed" "" "$(grep '^apt-get' "$FAKE_LOG" || true)"

# npm: each row is "<setup argument or -> <change to the lock file> <wanted npm call or ->", with
# commas for blanks.
rm -f "$tree/node_modules/.lexaro-npm-stamp"
while read -r arg change want; do
  case $change in
    edit) echo '{"lockfileVersion": 3, "edited": true}' >"$tree/package-lock.json" ;;
    touch) touch -d '+1 hour' "$tree/package-lock.json" ;;
  esac
  : >"$FAKE_LOG"
  [ "$arg" = - ] && arg=
  bash "$tree/scripts/setup.sh" ${arg:+"$arg"} >/dev/null 2>&1 || fail "setup.sh $arg ($change) failed"
  got=$(sed -n 's/^npm //p' "$FAKE_LOG")
  expect "npm after setup.sh $arg, lock file $change" "${want//,/ }" "${got:--}"
done <<'EOF'
- none ci,--ignore-scripts,--no-audit,--no-fund,--omit=dev
- none -
--test none ci,--ignore-scripts,--no-audit,--no-fund
--test none -
- none -
- touch -
--test edit ci,--ignore-scripts,--no-audit,--no-fund
- none -
EOF

# Node.js: 20.19 or newer.
while read -r version ok; do
  rc=0
  FAKE_NODE=$version bash "$tree/scripts/setup.sh" >/dev/null 2>&1 || rc=$?
  expect "setup.sh with node $version" "$ok" "$([ "$rc" = 0 ] && echo ok || echo refused)"
done <<'EOF'
v20.19.0 ok
v20.20.1 ok
v22.1.0 ok
v20.18.3 refused
v18.19.0 refused
v3 refused
EOF

# configure.sh: each row is "<folder state> <arguments or ->, with commas for blanks> <what runs:
# configure, check (the Makefile's own check) or nothing>". The folder's cache holds LEXARO_TESTS
# ON, LEXARO_BENCH OFF and NAME a=b.
while read -r state args want; do
  b=$tmp/b
  rm -rf "$b"
  mkdir -p "$b"
  case $state in
    configured | ninja | cache-only)
      printf '%s\n' '# This is the CMakeCache file.' '//Build the tests' 'LEXARO_TESTS:BOOL=ON' \
        'LEXARO_BENCH:BOOL=OFF' 'NAME:STRING=a=b' 'LEXARO_BENCH-ADVANCED:INTERNAL=1' >"$b/CMakeCache.txt"
      ;;
  esac
  [ "$state" = configured ] && : >"$b/Makefile"
  [ "$state" = ninja ] && : >"$b/build.ninja"
  [ "$args" = - ] && args=
  : >"$FAKE_LOG"
  # shellcheck disable=SC2086
  bash "$tree/scripts/configure.sh" "$b" ${args//,/ } || fail "configure.sh $state $args failed"
  got=nothing
  if grep -q '^cmake -S' "$FAKE_LOG"; then
    got=configure
  elif [ "$(cat "$FAKE_LOG")" = "cmake --build $b --target cmake_check_build_system" ]; then
    got=check
  elif [ -s "$FAKE_LOG" ]; then
    got="[$(cat "$FAKE_LOG")]"
  fi
  expect "configure.sh on a $state folder with [${args//,/ }]" "$want" "$got"
done <<'EOF'
new - configure
new -DLEXARO_TESTS=ON configure
cache-only - configure
configured - check
ninja - nothing
ninja -DLEXARO_TESTS=ON nothing
ninja -DLEXARO_TESTS=OFF configure
configured -DLEXARO_TESTS=ON check
configured -DLEXARO_TESTS:BOOL=ON,-DLEXARO_BENCH=OFF check
configured -DLEXARO_TESTS=OFF configure
configured -DLEXARO_BENCH=ON,-DLEXARO_BENCH=OFF check
configured -DLEXARO_BENCH=OFF,-DLEXARO_BENCH=ON configure
configured -DNAME=a=b check
configured -DNAME=a configure
configured -DLEXARO_VULKAN=OFF configure
configured -DLEXARO_TESTS=ON,-G,Ninja configure
configured -D=x configure
EOF
: >"$FAKE_LOG"
bash "$tree/scripts/configure.sh" "$tmp/b" -DLEXARO_TESTS=ON -DNAME="a b"
expect "configure.sh passes the arguments on" "cmake -S $tree -B $tmp/b -DLEXARO_TESTS=ON -DNAME=a b" "$(cat "$FAKE_LOG")"

if [ "$failures" -gt 0 ]; then
  echo "make_steps_test: $failures failures" >&2
  exit 1
fi
echo "make_steps_test: all passed"
