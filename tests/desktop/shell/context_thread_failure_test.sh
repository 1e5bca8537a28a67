#!/usr/bin/env bash
# When the thread that builds the application context cannot be started, the program writes the one
# message and aborts.
# Usage: context_thread_failure_test.sh NIMBROLAN PRELOAD_LIBRARY
set -uo pipefail
ulimit -s 4096
err="$(QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 LD_PRELOAD="$2" timeout 60 "$1" 2>&1 >/dev/null)"
status=$?
if [ "$status" != 134 ]; then
    echo "FAIL: exit status $status, expected 134 (abort)"; echo "$err"; exit 1
fi
if ! grep -qx 'unable to create thread with 8MiB stack: Resource temporarily unavailable' <<<"$err"; then
    echo "FAIL: the message is missing"; echo "$err"; exit 1
fi
echo PASS
