#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and shows its control data and its files.
# Usage: scripts/package-deb.sh [BUILD_DIR]   (default: build; the package goes to BUILD_DIR/package)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
cmake --build "$build" --target nimbrolan
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package")
deb="$(ls "$build"/package/*.deb)"
echo "== $deb"
dpkg-deb --info "$deb"
echo "== contents"
dpkg-deb --contents "$deb"
