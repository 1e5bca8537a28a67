#!/usr/bin/env bash
# Runs the real credential store against gnome-keyring-daemon in a private D-Bus session with a fresh
# HOME: the first run stores a key, a second process loads the same one; an item of the wrong length is
# refused and left as it was.
# Usage: keyring_test.sh KEYRING_TOOL
set -euo pipefail
tool="$(realpath "$1")"

if [ "${NIMBROLAN_KEYRING_SESSION:-}" != 1 ]; then
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' EXIT
    mkdir -p "$tmp/home" "$tmp/run"
    chmod 700 "$tmp/run"
    # glib and libsecret allocate once and keep it; that is not ours to report.
    HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share" \
        XDG_CONFIG_HOME="$tmp/home/.config" NIMBROLAN_KEYRING_SESSION=1 \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        dbus-run-session -- bash "$0" "$tool"
    exit $?
fi

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

printf 'nimbrolan-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.ListNames 2>/dev/null | grep -q '"org.freedesktop.secrets"'; then
        break
    fi
    sleep 0.1
done

service=com.nimbrolan.desktop
first="$("$tool" "$service")" || fail "first run: $first"
second="$("$tool" "$service")" || fail "second run: $second"
echo "public key: $first"
[[ "$first" =~ ^[0-9a-f]{64}$ ]] || fail "first run printed '$first'"
[ "$first" = "$second" ] || fail "second run loaded a different key: $first then $second"

# The item is found by service and account alone and holds the 32 raw bytes.
size="$(secret-tool lookup service "$service" account device-key | wc -c)"
[ "$size" = 32 ] || fail "stored item holds $size bytes, not 32"

# Under another service there is no key yet: a new, different one is created.
other="$("$tool" com.nimbrolan.other)" || fail "other service: $other"
[ "$other" != "$first" ] || fail "a second service got the same key"

# An item of the wrong length is refused, and stays as it was.
printf '%031d' 0 | secret-tool store --label=short service com.nimbrolan.short account device-key
out="$("$tool" com.nimbrolan.short)" && fail "a 31-byte item was accepted: $out"
[ "$out" = "error: stored device key has the wrong length" ] || fail "unexpected answer: $out"
size="$(secret-tool lookup service com.nimbrolan.short account device-key | wc -c)"
[ "$size" = 31 ] || fail "the 31-byte item was changed to $size bytes"

echo "PASS"
