#!/usr/bin/env bash
# Installs the Debian packages and the page's npm packages Nimbrolan needs.
#   setup.sh run    what building and running the program needs (scripts/start.sh)
#   setup.sh test   that and what the tests, the fuzz targets and the benchmarks need (scripts/test.sh);
#                   also the default
# Quick when everything is already present: it only calls apt-get for what is missing.
set -euo pipefail

RUN_PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config
  # async runtime, TLS, crypto, JSON
  libboost1.81-dev libssl-dev libsodium-dev nlohmann-json3-dev ca-certificates
  # WebRTC and media, with the plugins the session loads at run time
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-nice gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  libopenh264-dev libyuv-dev
  # X11: capture, injection, input block, display awake
  libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxtst-dev libxi-dev libxss-dev
  # credential store
  libsecret-1-dev gnome-keyring dbus
  # desktop shell, and the page's build
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libbrotli-dev nodejs
  # scripts/run.sh without a display: a private Xvfb with its cookie
  xvfb x11-utils xauth
)

TEST_PACKAGES=(
  git clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  gstreamer1.0-tools gstreamer1.0-libav libxrender-dev libxrandr-dev
  libsecret-tools dbus-x11 x11-xserver-utils iproute2 util-linux openssl
  chromium brotli desktop-file-utils lintian
  # the locale tests compile their locales with localedef
  locales
)

case "${1:-test}" in
run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
*)
  echo "usage: bash scripts/setup.sh [run|test]" >&2
  exit 2
  ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm ships inside some nodejs builds; only ask Debian for it when it is absent.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages for the page (and playwright-core, the browser tests' driver: no browser comes with it)
# come from the lock file.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$root/package-lock.json" ]; then
  if [ ! -d "$root/node_modules" ] || [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
