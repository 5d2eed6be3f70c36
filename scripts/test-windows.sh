#!/usr/bin/env bash
# Cross-compiles iconmill.exe with MinGW-w64 (scripts/build-windows.sh) and checks it under Wine: the
# same end-to-end table as the Linux binary, Windows' own icon loader and WIC
# reading our icons, and byte-identical icons from both builds for inputs of
# every format that both read with the same decoder;
# then its resources (icon, version, manifest) with icoutils' wrestool, that
# it never waits for a key in a terminal, and the release zip. Expects the Linux build in build/ (scripts/test.sh makes
# it first), which also makes iconmill.exe's icon: no Wine during the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh -DICONMILL_ICON_MAKER="$PWD/build/iconmill"

# A private Wine prefix, made before the tests run so that Wine's first-start
# messages never reach a test's standard error.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/iconmill-wine-XXXXXX")
export WINEPREFIX WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineboot --init >/dev/null 2>&1 || true
wineserver -w
# One server for the whole run, so that each start of Wine is quick, and its
# services started now, so that none of them holds a test's output pipes.
wineserver -p
wineboot >/dev/null 2>&1 </dev/null || true

ICONMILL_EXE="$PWD/build-windows/iconmill.exe" ICONMILL_LAUNCHER=wine build/tests/cli_tests
# The photos as large as cameras make them (their memory is measured on Linux only).
ICONMILL_EXE="$PWD/build-windows/iconmill.exe" ICONMILL_LAUNCHER=wine build/tests/cli_big_tests
# Both builds side by side on inputs of every format that both read with the
# same decoder, broken ones included: the same icons, byte for byte, and the
# same messages. ICNS files with JPEG 2000 entries are left out too: Windows
# reads their other entries alone.
/usr/bin/python3 tests/compare_builds.py build/iconmill build-windows/iconmill.exe build-windows/identity \
  --launcher wine --seeds build/fuzz/make_seeds --inputs tests/malformed --skip .svg,.svgz,.avif,.heic,.pdf,.ai,.jxl,.jp2,.j2k \
  --skip-names '^icns-.*jp2'
# What libvips-42.dll draws and reads (SVG; AVIF without Windows' codec)
# against the Linux build's icons, entry by entry: the test's documents and
# every Tango icon.
/usr/bin/python3 tests/windows/vips_builds.py build/iconmill build-windows/iconmill.exe \
  build-windows/vips-builds --launcher wine --themes /usr/share/icons/Tango/scalable --limit 1000 \
  --min-psnr 40 --avif-levels 4
/usr/bin/python3 tests/windows/windows_checks.py build/iconmill build-windows
/usr/bin/python3 tests/windows/resource_checks.py build-windows/iconmill.exe build/iconmill
/usr/bin/python3 tests/windows/console_checks.py build-windows/iconmill.exe

/usr/bin/python3 tests/windows/zip_check.py build-windows/iconmill-*.zip build-windows/iconmill.exe
