#!/usr/bin/env bash
# `cmake --install` into a staging prefix carries exactly the program, its menu entry, its icons, its copyright
# notice and its changelog, and the installed program starts from there and serves its compiled-in page.
# Usage: install_test.sh CMAKE BUILD_DIR NODE
set -euo pipefail
cmake="$1" build="$2" node="$3"
here="$(cd "$(dirname "$0")" && pwd)"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cmake" --install "$build" --prefix "$stage/usr" >/dev/null

# Exactly these files: no test, test server or benchmark finds its way into an installation.
expected="usr/bin/nimbrolan
usr/share/applications/com.nimbrolan.desktop.desktop
usr/share/doc/nimbrolan/changelog.gz
usr/share/doc/nimbrolan/copyright
usr/share/icons/hicolor/128x128/apps/com.nimbrolan.desktop.png
usr/share/icons/hicolor/256x256/apps/com.nimbrolan.desktop.png
usr/share/icons/hicolor/32x32/apps/com.nimbrolan.desktop.png"
actual="$(cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)"
[ "$actual" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
echo "ok - the installation holds the program, the menu entry, three icons, the copyright and the changelog"

bin="$stage/usr/bin/nimbrolan"
[ -x "$bin" ] || fail "the program is not executable"
# Nothing loads from the build tree once installed.
if readelf -d "$bin" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then fail "the installed program searches the build tree"; fi
echo "ok - the installed program has no search path into the build tree"

entry="$stage/usr/share/applications/com.nimbrolan.desktop.desktop"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "the menu entry does not validate"
    echo "ok - desktop-file-validate accepts the menu entry"
fi
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Name)" = Nimbrolan ] || fail "Name is '$(key Name)'"
[ "$(key Exec)" = nimbrolan ] || fail "Exec is '$(key Exec)', not the installed program's name"
[ "$(key Categories)" = "Network;RemoteAccess;" ] || fail "Categories is '$(key Categories)'"
icon="$(key Icon)"
echo "ok - the menu entry is named Nimbrolan and starts nimbrolan"
# What menus and searches show, in English and Turkish.
for k in GenericName 'GenericName\[tr\]' Comment 'Comment\[tr\]' Keywords 'Keywords\[tr\]'; do
    [ -n "$(key "$k")" ] || fail "the menu entry has no $k"
done
[ "$(key 'GenericName\[tr\]')" = "Uzak Masaüstü" ] || fail "GenericName[tr] is '$(key 'GenericName\[tr\]')'"
echo "ok - the menu entry has a generic name, a comment and keywords, each also in Turkish"

# The changelog is Debian's format, compressed without a name or time stamp.
doc="$stage/usr/share/doc/nimbrolan"
[ "$(od -An -tu1 -j4 -N4 "$doc/changelog.gz" | tr -s ' ')" = " 0 0 0 0" ] || fail "the changelog carries a time stamp"
head -n 1 < <(gzip -dc "$doc/changelog.gz") | grep -qE '^nimbrolan \([0-9.]+\) [a-z]+; urgency=' ||
    fail "the changelog does not start with a Debian changelog entry"
grep -q "No licence has been chosen" "$doc/copyright" || fail "the copyright notice does not say that no licence is chosen"
echo "ok - the changelog is a compressed Debian changelog and the copyright notice says no licence is chosen"

# Each icon, under the entry's icon name, is the size its theme folder says (PNG width and height).
for size in 32 128 256; do
    png="$stage/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
    [ -f "$png" ] || fail "no icon $icon at ${size}x${size}"
    dims="$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')"
    [ "$dims" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $dims"
done
echo "ok - the icons named '$icon' are 32, 128 and 256 pixels square"

bash "$here/in_keyring_session.sh" "$node" --experimental-websocket "$here/installed_run.mjs" "$bin" \
    "$(key StartupWMClass)"
echo PASS
