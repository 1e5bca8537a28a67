#!/usr/bin/env bash
# Installs what running the program needs, builds the program and the signalling test server, and starts
# the program (scripts/run.sh tells how, and takes the options). The tests, the benchmarks and what only
# they need are left to scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh run
# A new build tree leaves the tests and benchmarks out (they need googletest and more); one that
# scripts/test.sh configured keeps them, and only the two programs run.sh starts are built here.
options=(-DNIMBROLAN_TEST_SERVER=ON)
[ -f build/CMakeCache.txt ] || options+=(-DNIMBROLAN_TESTS=OFF -DNIMBROLAN_BENCHMARKS=OFF)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target nimbrolan nimbrolan-signaling-test-server

exec bash scripts/run.sh "$@"
