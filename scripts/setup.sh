#!/usr/bin/env bash
# Installs what the program and its build need on Debian 12, then the npm packages; `--test` adds
# the tools the tests and benchmarks use (`make test` passes it, `make run` does not).
# Idempotent: checks first, runs `apt-get update` at most once, installs only what is missing.
set -euo pipefail

with_tests=0
case "${1:-}" in
  --test) with_tests=1 ;;
  "") ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

build_pkgs=(build-essential cmake pkg-config git ccache patch python3
  glslc libvulkan-dev spirv-headers libgomp1)
lib_pkgs=(nlohmann-json3-dev mesa-vulkan-drivers ca-certificates
  libavformat-dev libavcodec-dev libavutil-dev libgsm1-dev
  libvlc-dev vlc-plugin-base libvlc-bin vlc-plugin-access-extra
  libcurl4-openssl-dev libssl-dev openssl libpulse-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli libboost1.74-dev libsodium-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav xdg-utils librsvg2-common)
# The tests' and benchmarks' libraries (GoogleTest, X11 for the window tests, libsoxr for the
# resampler benchmark), fixture makers, browser, display server, sound and mail daemons, formatter,
# linter (`make lint`), the window manager of the small-screen test and the desktop-entry checker.
test_pkgs=(libgtest-dev libgmock-dev libx11-dev libxtst-dev libsoxr-dev
  espeak-ng flite sox libsox-fmt-base libsox-fmt-mp3 ffmpeg pocketsphinx-testdata unrtf
  xvfb xauth chromium imagemagick wrk clang-format clang-tidy pulseaudio pulseaudio-utils python3-aiosmtpd
  desktop-file-utils openbox)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "setup: need root (or sudo) to run: $*" >&2; exit 1
  fi
}

wanted=("${build_pkgs[@]}" "${lib_pkgs[@]}")
if [ "$with_tests" = 1 ]; then wanted+=("${test_pkgs[@]}"); fi
# One query for all: it lists the packages dpkg knows with their state (one line per
# architecture) and leaves out, with an error, those it has never seen.
declare -A installed=()
while read -r name status; do
  if [ "$status" = installed ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front end's tools and the whisper.cpp sources come from npm; Debian 12's own Node is too old.
if ! command -v node >/dev/null 2>&1; then
  echo "setup: Node.js 20.19 or newer is needed (Debian 12's nodejs is 18): install it, then run again" >&2
  exit 1
fi
node_version=$(node --version)
if ! [[ $node_version =~ ^v([0-9]+)\.([0-9]+)\. ]] ||
  ! { [ "${BASH_REMATCH[1]}" -gt 20 ] || { [ "${BASH_REMATCH[1]}" -eq 20 ] && [ "${BASH_REMATCH[2]}" -ge 19 ]; }; }; then
  echo "setup: Node.js $node_version is too old: 20.19 or newer is needed" >&2
  exit 1
fi
# The stamp says which set was installed, "build" (the whisper.cpp sources) or "test" (with the
# browser driver of the end-to-end tests, a development dependency), and from which lock file.
stamp=node_modules/.lexaro-npm-stamp
want=build
if [ "$with_tests" = 1 ]; then want=test; fi
lock=$(sha256sum package-lock.json)
lock=${lock%% *}
read -r have have_lock 2>/dev/null <"$stamp" || true
if [ "${have_lock:-}" != "$lock" ] || { [ "$want" = test ] && [ "${have:-}" != test ]; }; then
  omit=()
  if [ "$want" = build ]; then omit=(--omit=dev); fi
  # No package's install scripts run: the whisper.cpp sources are only read by our build.
  npm ci --ignore-scripts --no-audit --no-fund "${omit[@]}"
  echo "$want $lock" >"$stamp"
fi
