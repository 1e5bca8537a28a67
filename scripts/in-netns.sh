#!/usr/bin/env bash
# Runs a command inside a private network namespace that has only the loopback interface, so
# nothing it starts (ICE, a browser, the program) can reach any address but 127.0.0.1.
set -euo pipefail
if [ "${NIMBROLAN_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
exec unshare -n -- env NIMBROLAN_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' in-netns "$@"
