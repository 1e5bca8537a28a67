#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs each
# one for a while: scripts/fuzz.sh [seconds per target, default 70]. A target <name>_fuzz starts from
# the seeds in tests/fuzz/corpus/<name>/ and uses tests/fuzz/<name>.dict when they exist.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-70}"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNIMBROLAN_FUZZ=ON -DNIMBROLAN_TESTS=ON -DNIMBROLAN_BENCHMARKS=OFF -DNIMBROLAN_SANITIZE=address >/dev/null
cmake --build build-fuzz -j3 --target nimbrolan_fuzz_targets

work="$(mktemp -d)"
for target in build-fuzz/tests/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name="$(basename "$target" _fuzz)"
  mkdir -p "$work/$name"
  if [ -d "tests/fuzz/corpus/$name" ]; then cp "tests/fuzz/corpus/$name/"* "$work/$name/"; fi
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$name-")
  if [ -f "tests/fuzz/$name.dict" ]; then args+=(-dict="tests/fuzz/$name.dict"); fi
  if ! "$target" "${args[@]}" "$work/$name" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    echo "$name: FAILED (log and crash input in $work)"
    exit 1
  fi
  echo "$name: $(awk '/number_of_executed_units/ {print $2}' "$work/$name.log") inputs in ${seconds} s, clean"
done
rm -rf "$work"
