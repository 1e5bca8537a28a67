#!/usr/bin/env bash
# Configuring a source tree whose npm packages are not installed stops at once, with a message that names
# the command installing them, instead of a Node stack trace in the middle of the build.
# Usage: npm_check_test.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake="$1" source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The sources as a fresh clone has them: no build trees, no node_modules.
mkdir "$work/src"
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude=./node_modules -cf - . | tar -C "$work/src" -xf -
[ -f "$work/src/CMakeLists.txt" ] || fail "the copy has no CMakeLists.txt"
[ ! -e "$work/src/node_modules" ] || fail "the copy has node_modules"

status=0
output="$("$cmake" -S "$work/src" -B "$work/build" -G Ninja 2>&1)" || status=$?
[ "$status" -ne 0 ] || fail "the configure succeeded without the npm packages"
grep -qF "bash scripts/setup.sh run" <<<"$output" || fail "the message names no command:"$'\n'"$output"
grep -qF "npm packages are not installed" <<<"$output" || fail "the message does not say what is missing:"$'\n'"$output"
[ ! -e "$work/build/build.ninja" ] || fail "a build was generated anyway"
echo "ok - the configure stops with: $(grep -F "npm packages" <<<"$output" | sed 's/^ *//')"

echo PASS
