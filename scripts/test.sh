#!/usr/bin/env bash
# Installs what is missing, then checks the formatting and builds and runs
# the whole test suite: an optimised build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer (both replay the fuzz corpus), the libFuzzer
# build over the same corpus, the arm64 build under qemu (whose icons must be
# byte for byte those of the x86-64 build), and the Windows build under Wine.
# The Debian package is made from the optimised build, checked by lintian and
# installed into a fresh Debian 12 root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
jobs=$(nproc)

bash scripts/check-format.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DICONMILL_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
bash scripts/test-package.sh

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DICONMILL_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

bash fuzz/check.sh
bash scripts/test-arm64.sh
bash scripts/test-windows.sh
