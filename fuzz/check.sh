#!/usr/bin/env bash
# Builds the libFuzzer binaries of the fuzz targets with clang and runs each
# once over its committed corpus and regression cases: the fuzzing build
# keeps building, and what it found stays fixed. No new inputs are made.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --fuzz
targets=(convert png_differential)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DICONMILL_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"
for t in "${targets[@]}"; do
  ASAN_OPTIONS=detect_leaks=1 "build-fuzz/fuzz/${t}_fuzzer" -runs=0 "fuzz/corpus/$t" "fuzz/regressions/$t"
done
