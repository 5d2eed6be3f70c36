#!/usr/bin/env bash
# Cross-compiles iconmill for arm64 (aarch64) with the project's own flags and
# checks it under qemu-user: the unit tests and the fuzz corpus replays as
# arm64 programs, the end-to-end table driving the arm64 executable, and the
# icons of both builds, byte for byte, for inputs of every format.
# Expects the x86-64 build with its tests in build/ (scripts/test.sh makes it
# first); HOST_BUILD names another one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --arm64
jobs=$(nproc)
host=${HOST_BUILD:-build}
for f in iconmill tests/cli_tests fuzz/make_seeds; do
  [[ -x $host/$f ]] || {
    echo "test-arm64.sh: no $host/$f: build the x86-64 tests first (scripts/test.sh)" >&2
    exit 2
  }
done

cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DICONMILL_TESTS=ON
cmake --build build-arm64 -j "$jobs"

# The toolchain file makes qemu the emulator of every test program. Left out:
# the end-to-end tests (suites named Cli*), whose arm64 build would start the
# arm64 executable without qemu, and the *_readers and square_viewport
# scripts and the check of
# the documents' tables of formats and the README's recipes (formats_doc and
# readme_recipes, the same on every processor), whose Python starts it in the
# same way; the first are run below from the
# x86-64 side, and the SVG icons of both builds are compared at the end.
# Also left out: the whole-conversion fuzz replay, whose hundreds of SVG
# inputs librsvg would draw under emulation for many minutes; it runs in the
# x86-64 builds, and the comparison below converts the same seeds on arm64.
# And the AVIF and HEIF decoding tests, which make their files with the
# host's avifenc and heif-enc: an emulated process that forks to start one
# spins before the exec. The icons of both builds are compared below for the
# committed AVIF and HEIF seeds. The same holds for the JPEG XL and JPEG
# 2000 decoding tests, which run cjxl, djxl and openjpeg's tools, and for the
# *_readers and cli_pdf scripts of the other formats.
ctest --test-dir build-arm64 --output-on-failure -j "$jobs" \
  -E '^((Table|Folder)/)?Cli|_readers$|^cli_pdf$|^square_viewport$|^formats_doc$|^readme_recipes$|^fuzz_replay_convert$|^(Table|Depths)/(AvifHeifOracle|AvifPlanes|AvifTransform|HeifGrid)\.|^((Table|Examples)/)?(Jxl|Jp2)'

# The x86-64 end-to-end tests on the arm64 executable. CliLoad converts
# some 20,000 files (twelve minutes each under emulation) and counts the
# memory and descriptors of the process, which here is qemu's.
# The runaway HEIF files would take many minutes under emulation before
# their worker is stopped.
ICONMILL_EXE="$PWD/build-arm64/iconmill" ICONMILL_LAUNCHER=qemu-aarch64-static \
  "$host/tests/cli_tests" --gtest_filter='-CliLoad.*:CliAvifHeif.FilesThatRanAwayInLibheifFailAlone'

/usr/bin/python3 tests/compare_builds.py "$host/iconmill" build-arm64/iconmill build-arm64/identity \
  --launcher qemu-aarch64-static --seeds "$host/fuzz/make_seeds"
