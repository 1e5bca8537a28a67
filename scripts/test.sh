#!/usr/bin/env bash
# Installs what is missing (the tests' packages too), builds everything, and runs every test tier.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh test

jobs="$(nproc)"
# A tree that scripts/start.sh configured gets its tests and benchmarks back.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBROLAN_TESTS=ON -DNIMBROLAN_BENCHMARKS=ON >/dev/null
cmake --build build -j "$jobs"

# The fuzz targets must keep building; running them is a separate, longer job (scripts/fuzz.sh).
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNIMBROLAN_FUZZ=ON -DNIMBROLAN_TESTS=ON -DNIMBROLAN_BENCHMARKS=OFF -DNIMBROLAN_SANITIZE=address >/dev/null
cmake --build build-fuzz -j "$jobs" --target nimbrolan_fuzz_targets

# Every test tier runs in a loopback-only network namespace.
cd build
bash ../scripts/in-netns.sh ctest --output-on-failure -j "$jobs" --timeout 600
