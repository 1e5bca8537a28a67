#!/usr/bin/env bash
# Runs a command in a private D-Bus session with gnome-keyring and a fresh HOME, so the desktop program
# keeps its device key in a credential store of its own.
# Usage: in_keyring_session.sh COMMAND [ARG...]
set -euo pipefail

if [ "${NIMBROLAN_KEYRING_SESSION:-}" != 1 ]; then
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' EXIT
    mkdir -p "$tmp/home" "$tmp/run"
    chmod 700 "$tmp/run"
    HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share" \
        XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache" NIMBROLAN_KEYRING_SESSION=1 \
        dbus-run-session -- bash "$0" "$@"
    exit $?
fi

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

"$@"
