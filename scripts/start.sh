#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

if [ -x build/desktop/nimbrolan ]; then
  exec build/desktop/nimbrolan "$@"
fi
echo "Built. The desktop program is not part of this build yet; the signalling test server and the"
echo "host runner are in build/tests/support/ once they exist."
