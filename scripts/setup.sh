#!/usr/bin/env bash
# Installs every Debian package Nimbrolan needs to build, run and test.
# Quick when everything is already present: it only calls apt-get for what is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev
  # async runtime, TLS, crypto, JSON
  libboost1.81-dev libssl-dev libsodium-dev nlohmann-json3-dev ca-certificates
  # WebRTC and media
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-nice gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-tools gstreamer1.0-libav libopenh264-dev libyuv-dev
  # X11: capture, injection, input block, display awake
  libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxtst-dev libxi-dev libxss-dev libxrender-dev
  # credential store
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11
  # desktop shell
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libbrotli-dev brotli
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev xvfb x11-utils x11-xserver-utils xauth iproute2 util-linux
  locales
  openssl
  libxrandr-dev
  chromium nodejs desktop-file-utils
)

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

# npm packages for the page and the browser tests come from the lock file.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$root/package-lock.json" ]; then
  if [ ! -d "$root/node_modules" ] || [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
