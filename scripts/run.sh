#!/usr/bin/env bash
# Starts the built program (scripts/start.sh installs and builds first, then ends here).
#
# With a display: starts the signalling test server on 127.0.0.1:PORT (8080 unless --port) and the program
# with that server as the page's default; the server ends with the program. If a signalling server already
# answers on that port (another run of this script, or one started by hand) it is used and left running;
# anything else on the port is an error.
#
# Without a display (DISPLAY unset): starts the program on a private Xvfb in its self-view test and prints
# one line per latency report until Ctrl-C, or for --seconds N (NIMBROLAN_RUN_SECONDS); a timed run exits 1
# when no latency was measured. With a display, --seconds just ends the program after that time.
#
# Usage: run.sh [--port N] [--seconds N]     NIMBROLAN_BUILD_DIR names the build tree (default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NIMBROLAN_BUILD_DIR:-$root/build}"
program="$build/desktop/nimbrolan"
server_program="$build/tests/support/nimbrolan-signaling-test-server"

say() { printf '%s\n' "$*"; }
die() {
    printf 'run: %s\n' "$*" >&2
    exit 1
}
usage() { die "usage: bash scripts/run.sh [--port N] [--seconds N]"; }
whole_number() { [[ "$1" =~ ^[0-9]{1,9}$ ]] && ((10#$1 > 0)); }

port=8080
seconds="${NIMBROLAN_RUN_SECONDS:-}"
while (($#)); do
    case "$1" in
    --port | --seconds)
        (($# >= 2)) || usage
        if [ "$1" = --port ]; then port="$2"; else seconds="$2"; fi
        shift 2
        ;;
    --port=*) port="${1#*=}" && shift ;;
    --seconds=*) seconds="${1#*=}" && shift ;;
    *) usage ;;
    esac
done
{ whole_number "$port" && ((10#$port <= 65535)); } || die "--port takes a port number from 1 to 65535, not '$port'"
port=$((10#$port))
if [ -n "$seconds" ]; then
    whole_number "$seconds" || die "--seconds (NIMBROLAN_RUN_SECONDS) takes a whole number of seconds above 0, not '$seconds'"
    seconds=$((10#$seconds))
fi
[ -x "$program" ] || die "$program is not built: run 'bash scripts/start.sh', which builds it"

# Qt WebEngine refuses to run its sandbox as root.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/nimbrolan-run.XXXXXX")"
program_pid=""
server_pid=""
xvfb_pid=""
reader_pid=""

# Waits at most `grace` seconds for a process we started to end by itself.
await_end() {
    local pid="$1" grace="$2"
    for ((i = 0; i < grace * 10; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
}

# Ends a process we started: SIGTERM, then SIGKILL if it has not ended after `grace` seconds.
end_process() {
    local pid="$1" grace="$2"
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    await_end "$pid" "$grace"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    # A second Ctrl-C must not cut the clean-up short; each step has a time limit.
    trap - EXIT
    trap '' INT TERM HUP
    end_process "$program_pid" 10
    end_process "$server_pid" 5
    end_process "$xvfb_pid" 5
    # The reader ends by itself once the program's output closes.
    [ -z "$reader_pid" ] || end_process "$reader_pid" 2
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

# Waits for the program while it runs, at most `seconds` when they are set. Status: the program's, or 0
# when the time ran out (the program is then still running, and cleanup ends it).
wait_program() {
    # Microseconds (digits only: the decimal mark follows the locale). Bash's SECONDS counts whole seconds,
    # which could end a run of N seconds after N-1.
    local deadline=$((${EPOCHREALTIME//[!0-9]/} + ${seconds:-0} * 1000000))
    while kill -0 "$program_pid" 2>/dev/null; do
        if [ -n "$seconds" ] && ((${EPOCHREALTIME//[!0-9]/} >= deadline)); then return 0; fi
        # A sleep in the background keeps Ctrl-C prompt: the trap runs as soon as `wait` is interrupted.
        sleep 0.2 &
        wait $! || true
    done
    local status=0
    wait "$program_pid" || status=$?
    program_pid=""
    return "$status"
}

# Asks what listens on 127.0.0.1:$port: "free", "signaling" (it answers the device endpoint with a
# challenge, as our test server does) or "other".
port_owner() {
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        say free
        return
    fi
    local answer
    answer="$(
        exec 2>/dev/null
        exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 0
        printf 'GET /device HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: bmltYnJvbGFuLXByb2JlIQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' "$port" >&3
        # The challenge is the first frame; its JSON text ends at the first '}'.
        IFS= read -r -t 3 -d '}' -u 3 reply || true
        printf '%s' "$reply"
    )" || true
    if [[ "$answer" == "HTTP/1.1 101 "* && "$answer" == *'"type":"challenge"'* ]]; then say signaling; else say other; fi
}

run_with_display() {
    local url="ws://127.0.0.1:$port"
    [ -x "$server_program" ] || die "$server_program is not built: run 'bash scripts/start.sh', which builds it (or configure with -DNIMBROLAN_TEST_SERVER=ON)"
    if [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; then
        die "cannot open the X display '$DISPLAY'; unset DISPLAY to run the self-view test on a private Xvfb instead"
    fi
    case "$(port_owner)" in
    free)
        "$server_program" "$port" >"$tmp/server.log" 2>&1 &
        server_pid=$!
        while ! grep -q '^listening on ' "$tmp/server.log"; do
            if ! kill -0 "$server_pid" 2>/dev/null; then
                wait "$server_pid" 2>/dev/null || true
                server_pid=""
                die "the signalling test server could not start on 127.0.0.1:$port: $(tail -n 3 "$tmp/server.log")"
            fi
            sleep 0.05
        done
        say "Signalling test server: $url (it stops when the program ends)."
        ;;
    signaling)
        say "Signalling test server: $url is already running; using it (it keeps running after the program ends)."
        ;;
    *)
        die "127.0.0.1:$port is in use by another program that is not a signalling server; stop it or choose another port with --port N"
        ;;
    esac
    # An empty autostart mode hands the page its defaults without starting a tab.
    NIMBROLAN_AUTOSTART="${NIMBROLAN_AUTOSTART-}" NIMBROLAN_SERVER="$url" "$program" &
    program_pid=$!
    local status=0
    wait_program || status=$?
    return "$status"
}

# Starts Xvfb on the first free display number from 100 with a cookie of its own; sets `display`.
start_xvfb() {
    command -v Xvfb >/dev/null || die "Xvfb is not installed (bash scripts/setup.sh installs it)"
    local tool
    for tool in xauth xdpyinfo; do
        command -v "$tool" >/dev/null || die "$tool is not installed (bash scripts/setup.sh installs it)"
    done
    export XAUTHORITY="$tmp/Xauthority"
    local cookie n
    cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
    for ((n = 100; n < 1000; n++)); do
        [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
        : >"$XAUTHORITY"
        xauth -q -f "$XAUTHORITY" add ":$n" MIT-MAGIC-COOKIE-1 "$cookie"
        Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -auth "$XAUTHORITY" >"$tmp/xvfb.log" 2>&1 &
        xvfb_pid=$!
        for ((i = 0; i < 100; i++)); do
            # Ours only if the lock file names our server: another one may have taken the number meanwhile.
            if [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock")" = "$xvfb_pid" ] &&
                xdpyinfo -display ":$n" >/dev/null 2>&1; then
                display=":$n"
                return 0
            fi
            kill -0 "$xvfb_pid" 2>/dev/null || break
            sleep 0.1
        done
        # Taken meanwhile by another server, or too slow: try the next number.
        end_process "$xvfb_pid" 2
        xvfb_pid=""
    done
    die "no free X display number for Xvfb: $(tail -n 3 "$tmp/xvfb.log" 2>/dev/null)"
}

# One line per "viewer stats" line of the program's output; the whole output is kept in program.log.
print_latency() {
    local line re='viewer stats source=selfview latency_ms="([^"]*)" latency_p95_ms="([^"]*)" probe=(.*) resolution=([^ ]*) fps="([^"]*)" mbps="([^"]*)" decode_ms="([^"]*)" jitter_ms="([^"]*)"$'
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$tmp/program.log"
        [[ "$line" =~ $re ]] || continue
        local m=("${BASH_REMATCH[@]}") latency
        if [ "${m[1]}" = - ]; then
            latency="latency not measured (${m[3]})"
            printf '%s\n' "${m[3]}" >"$tmp/last-probe"
        else
            latency="latency p50 ${m[1]} ms  p95 ${m[2]} ms"
            : >"$tmp/measured"
        fi
        printf '%s  %s  %s  %s fps  %s Mbps  decode %s ms  jitter %s ms\n' \
            "$(date +%T)" "$latency" "${m[4]}" "${m[5]}" "${m[6]}" "${m[7]}" "${m[8]}"
    done
}

run_without_display() {
    local display
    start_xvfb
    if [ -n "$seconds" ]; then
        say "No display: the self-view test runs on a private Xvfb $display (1280x800) for $seconds s and prints its latency."
    else
        say "No display: the self-view test runs on a private Xvfb $display (1280x800) and prints its latency until Ctrl-C."
    fi
    mkfifo "$tmp/output"
    print_latency <"$tmp/output" &
    reader_pid=$!
    # The self-view connects the program to itself; on a machine whose only interface is the loopback one
    # the engine needs leave to use it.
    DISPLAY="$display" NIMBROLAN_AUTOSTART=selfview NIMBROLAN_LOG=info NO_COLOR=1 \
        QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:+$QTWEBENGINE_CHROMIUM_FLAGS }--allow-loopback-in-peer-connection" \
        "$program" >"$tmp/output" 2>&1 &
    program_pid=$!
    local status=0
    wait_program || status=$?
    if [ -n "$program_pid" ]; then
        # The time ran out with the program still running.
        end_process "$program_pid" 10
        program_pid=""
        # The reader has the program's last lines to print, and ends when its output closes.
        await_end "$reader_pid" 5
        end_process "$reader_pid" 1
        reader_pid=""
        if [ -e "$tmp/measured" ]; then
            say "Stopped after $seconds s."
            return 0
        fi
        if [ -e "$tmp/last-probe" ]; then
            die "no latency was measured in $seconds s (the last report said: $(cat "$tmp/last-probe"))"
        fi
        printf 'run: no latency was measured in %s s: the self-view never went live. The program'"'"'s last lines:\n' "$seconds" >&2
        tail -n 15 "$tmp/program.log" >&2 || true
        return 1
    fi
    await_end "$reader_pid" 5
    end_process "$reader_pid" 1
    reader_pid=""
    printf 'run: the program ended by itself (status %s). Its last lines:\n' "$status" >&2
    tail -n 15 "$tmp/program.log" >&2 || true
    return $((status == 0 ? 1 : status))
}

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]; then
    status=0
    run_with_display || status=$?
    exit "$status"
fi
status=0
run_without_display || status=$?
exit "$status"
