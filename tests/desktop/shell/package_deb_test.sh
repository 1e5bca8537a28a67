#!/usr/bin/env bash
# The Debian package built by cpack carries the installed files under /usr and depends on the GStreamer plugin
# packages the session loads at run time as well as on the libraries the program links; lintian finds no
# error in it (scripts/setup.sh test installs lintian).
# Usage: package_deb_test.sh CPACK BUILD_DIR
set -euo pipefail
cpack="$1" build="$2"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && "$cpack" -G DEB -B "$out" --config "$build/CPackConfig.cmake" >/dev/null)
debs=("$out"/*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages"
deb="${debs[0]}"

files="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)"
expected="./usr/bin/nimbrolan
./usr/share/applications/com.nimbrolan.desktop.desktop
./usr/share/doc/nimbrolan/changelog.gz
./usr/share/doc/nimbrolan/copyright
./usr/share/icons/hicolor/128x128/apps/com.nimbrolan.desktop.png
./usr/share/icons/hicolor/256x256/apps/com.nimbrolan.desktop.png
./usr/share/icons/hicolor/32x32/apps/com.nimbrolan.desktop.png"
[ "$files" = "$expected" ] || fail "package files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
echo "ok - the package holds the program, the menu entry, three icons, the copyright and the changelog under /usr"

[ "$(dpkg-deb --field "$deb" Package)" = nimbrolan ] || fail "the package is not named nimbrolan"
depends="$(dpkg-deb --field "$deb" Depends)"
for p in gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice \
         libqt6webenginecore6-bin libqt6webenginewidgets6 libgstreamer1.0-0 libopenh264-7 libsecret-1-0 libsodium23; do
    grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done
echo "ok - it depends on the plugin packages, Qt WebEngine and the linked libraries"

# Stripped: no debugging sections in the packaged program.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/nimbrolan >"$out/nimbrolan"
if readelf -S "$out/nimbrolan" | grep -q '\.debug_'; then fail "the packaged program is not stripped"; fi
echo "ok - the packaged program is stripped"

maintainer="$(dpkg-deb --field "$deb" Maintainer)"
[[ "$maintainer" =~ ^[^@\<\>]+\ \<[^@\<\>]+@[a-z0-9.-]+\.[a-z]+\>$ && "$maintainer" != *localhost* ]] ||
    fail "the maintainer field is not a name with a real address: $maintainer"
echo "ok - maintainer: $maintainer"

command -v lintian >/dev/null || fail "lintian is not installed: bash scripts/setup.sh test installs it"
# Errors fail the test; the warnings and notes are shown.
status=0
report="$(lintian --fail-on error --display-info "$deb" 2>&1)" || status=$?
[ -z "$report" ] || printf '%s\n' "$report" | sed 's/^/# lintian: /'
{ [ "$status" -eq 0 ] && ! grep -q '^E: ' <<<"$report"; } || fail "lintian reports errors"
echo "ok - lintian reports no error"
echo PASS
