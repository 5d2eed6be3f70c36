#!/usr/bin/env bash
# Builds the Windows executable on Debian 12, from a clean clone: installs
# what it needs, cross-builds the codec libraries from Debian's own sources
# (scripts/windows-codecs.sh; cached, so a second run only builds iconmill),
# fetches libvips-42.dll, which draws SVG (scripts/windows-libvips.sh;
# cached too), then build-windows/iconmill.exe, its drawing worker and its
# release zip.
#
# Usage: scripts/build-windows.sh [CMAKE_OPTION...]
#   The options go to CMake's configure step; scripts/test-windows.sh passes
#   -DICONMILL_ICON_MAKER=build/iconmill, which makes the program's own icon
#   with the Linux build instead of a Windows one run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --windows
prefix=$(bash scripts/windows-codecs.sh | tail -n 1)
libvips=$(bash scripts/windows-libvips.sh | tail -n 1)

cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DICONMILL_CODEC_PREFIX="$prefix" -DICONMILL_LIBVIPS_DIR="$libvips" "$@"
cmake --build build-windows -j "$(nproc)"
rm -f build-windows/iconmill-*.zip
(cd build-windows && cpack -G ZIP >/dev/null)
echo "built $(ls build-windows/iconmill.exe build-windows/iconmill-*.zip | tr '\n' ' ')"
