#!/usr/bin/env bash
# Compiles the locales the locale tests run under (tr_TR.UTF-8 and de_DE.UTF-8) into DIR, for LOCPATH=DIR.
# Nothing on the machine changes: no locale is installed or generated system-wide. Locales already in DIR
# are kept (compiling one takes a few seconds of CPU).
# Usage: make_test_locales.sh DIR
set -euo pipefail

dir="$1"
mkdir -p "$dir"
for name in tr_TR de_DE; do
    out="$dir/$name.UTF-8"
    [ -f "$out/LC_CTYPE" ] && [ -f "$out/LC_NUMERIC" ] && continue
    if [ ! -f "/usr/share/i18n/locales/$name" ]; then
        echo "make_test_locales: no source for $name in /usr/share/i18n/locales (Debian package: locales)" >&2
        exit 1
    fi
    # Written under a temporary name first, so an interrupted run leaves no half locale behind.
    rm -rf "$out.part"
    localedef --no-archive -c -i "$name" -f UTF-8 "$out.part"
    rm -rf "$out"
    mv "$out.part" "$out"
done
