#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite: an
# optimised build, one with AddressSanitizer and UndefinedBehaviorSanitizer
# (both replay the fuzz corpus), the libFuzzer build over the same corpus,
# and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DICONMILL_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

bash fuzz/check.sh
bash scripts/test-windows.sh
