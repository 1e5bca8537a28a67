#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program (scripts/run.sh tells how, and takes the options).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

exec bash scripts/run.sh "$@"
