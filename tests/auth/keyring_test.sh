#!/usr/bin/env bash
# Runs the real credential store against gnome-keyring-daemon in a private D-Bus session with a fresh
# HOME: the first run stores a key, a second process loads the same one; an item of the wrong length is
# refused and left as it was; a key behind a locked keyring is a read failure and stays as it was.
# Usage: keyring_test.sh KEYRING_TOOL
set -euo pipefail
tool="$(realpath "$1")"

if [ "${NIMBROLAN_KEYRING_SESSION:-}" != 1 ]; then
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' EXIT
    mkdir -p "$tmp/home" "$tmp/run"
    chmod 700 "$tmp/run"
    # glib and libsecret allocate once and keep it; that is not ours to report. Without a display the
    # keyring's unlock prompt cannot open, so an unlock request is answered at once as refused.
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share" \
        XDG_CONFIG_HOME="$tmp/home/.config" NIMBROLAN_KEYRING_SESSION=1 \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        dbus-run-session -- bash "$0" "$tool"
    exit $?
fi

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

daemon=""
stop_daemon() {
    if [ -n "$daemon" ]; then
        kill "$daemon" 2>/dev/null || true
        wait "$daemon" 2>/dev/null || true
        daemon=""
    fi
}
trap stop_daemon EXIT

secrets() {
    gdbus call --session --dest org.freedesktop.secrets "$@"
}

# The object path of the default keyring, empty while there is none.
default_collection() {
    secrets --object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias default \
        2>/dev/null | sed -n "s/^(objectpath '\(\/.*\)',)$/\1/p"
}

# Starts the keyring daemon and waits until its login keyring is unlocked (the daemon answers on the bus
# before it has unlocked it).
start_daemon() {
    printf 'nimbrolan-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    daemon=$!
    for _ in $(seq 100); do
        local collection
        collection="$(default_collection)"
        if [ -n "$collection" ] && secrets --object-path "$collection" \
            --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null |
            grep -q false; then
            return 0
        fi
        sleep 0.1
    done
    fail "the keyring daemon did not start with its keyring unlocked"
}

# How many items, locked ones included, the store holds for a service and "device-key".
items() {
    secret-tool search --all service "$1" account device-key 2>/dev/null | grep -c '^\[' || true
}

start_daemon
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

# A key behind a locked keyring is a read failure, never a missing key: the unlock request is refused
# (there is no prompt to answer), nothing is drawn or saved, and the stored key stays the device's key.
collection="$(default_collection)"
secrets --object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "['$collection']" \
    >/dev/null || fail "cannot lock the keyring '$collection'"
out="$("$tool" "$service")" && fail "the locked key was taken as $out"
expected="error: reading the device key from the OS credential store: the keyring that holds the device key"
expected+=" is locked and was not unlocked"
[ "$out" = "$expected" ] || fail "locked keyring gave '$out'"
[ "$(items "$service")" = 1 ] || fail "a locked key got $(items "$service") items beside it"
# Restarting the daemon unlocks the keyring again: the same key is there.
stop_daemon
start_daemon
again="$("$tool" "$service")" || fail "after unlocking: $again"
[ "$again" = "$first" ] || fail "the key changed behind the locked keyring: $first then $again"
[ "$(items "$service")" = 1 ] || fail "$(items "$service") items after unlocking"

echo "PASS"
