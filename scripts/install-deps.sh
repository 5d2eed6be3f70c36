#!/usr/bin/env bash
# Installs the Debian packages that iconmill needs, by what they are for.
# Usage: scripts/install-deps.sh [SET...]
#   (no set)   building the program and converting: the compiler and the codecs
#   --tests    everything that scripts/test.sh uses: all of the sets below but --bench
#   --unit     the Linux test suites: GoogleTest, Google Benchmark, the test oracles and readers
#   --format   clang-format, for the formatting check
#   --fuzz     clang with its libFuzzer and sanitizer runtimes
#   --windows  the MinGW-w64 cross compiler, the tools that cross-build its codecs
#              (scripts/windows-codecs.sh) and Wine to run its executable
#   --arm64    the arm64 cross compiler, arm64 codecs and qemu to run the result
#   --package  lintian, man, and debootstrap for a fresh Debian 12 root to install the package in
#   --bench    the benchmark's peers and tools
# Every set includes the first. Safe to run again: what is installed is skipped.
set -euo pipefail

build=(build-essential cmake pkg-config
  libdeflate-dev libjpeg62-turbo-dev libgif-dev libwebp-dev zlib1g-dev
  # SVG: librsvg's headers for the build, its runtime loaded when an SVG arrives.
  librsvg2-dev
  # TIFF is linked in; AVIF and HEIF are loaded when one arrives (headers for
  # the build, the runtimes come with them).
  libtiff-dev libavif-dev libheif-dev
  # PDF: poppler's GLib interface, loaded when a PDF arrives.
  libpoppler-glib-dev
  # HEVC pictures of HEIF files are decoded by our own libheif plugin on libde265.
  libde265-dev
  # JPEG XL and JPEG 2000 are loaded when one arrives too.
  libjxl-dev libopenjp2-7-dev
  # The man page's source is scdoc.
  scdoc)
unit=(libgtest-dev googletest libbenchmark-dev
  # libspng: the oracle our PNG decoder is compared with; libpng and libwebpmux
  # write the tests' fixtures.
  libspng-dev libpng-dev
  # Independent readers of our icons and makers of fixtures; rsvg-convert
  # draws the reference of every SVG entry, and Tango's are real icons.
  python3 python3-pil python3-numpy icoutils librsvg2-bin tango-icon-theme
  # Makers of TIFF, AVIF and HEIF fixtures, and ImageMagick for BMP variants
  # and icons that Pillow does not write, for PSD and PSB documents and as
  # their independent reader; libicns' png2icns and icns2png make
  # and read macOS icons' run-length coded and JPEG 2000 entries; ImageMagick
  # and netpbm also write and read the TGA and PNM/PAM files our decoders are
  # checked on.
  libtiff-tools libavif-bin libheif-examples imagemagick icnsutils netpbm
  # pdftocairo draws the reference of every PDF entry; qpdf locks PDF fixtures;
  # strace watches what a PDF's drawing opens.
  poppler-utils qpdf strace
  # Makers and readers of JPEG XL and JPEG 2000 fixtures: cjxl/djxl,
  # opj_compress/opj_decompress.
  libjxl-tools libopenjp2-tools
  # groff and man, which the man page's test renders it with.
  groff-base man-db
  # windres, which compiles the README's .rc line with an icon of ours.
  binutils-mingw-w64-x86-64)
format=(clang-format)
package=(lintian debootstrap python3-pil man-db)
fuzz=(clang libclang-rt-14-dev)
windows=(g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64
  # Readers of iconmill.exe's resources (wrestool) and of its icons (Pillow).
  icoutils python3-pil
  # scripts/windows-codecs.sh: curl fetches Debian's codec sources, dpkg-source
  # (dpkg-dev) unpacks and patches them, Ninja runs their CMake builds, nasm
  # assembles libjpeg-turbo's SIMD code.
  curl dpkg-dev ninja-build nasm)
# Libraries of the other architecture come from Debian's multiarch packages;
# poppler's GLib -dev is not multi-arch, so the arm64 build uses the host's
# headers of it (CMakeLists.txt) and needs only its arm64 runtime.
arm64=(g++-aarch64-linux-gnu qemu-user-static
  libdeflate-dev:arm64 libjpeg62-turbo-dev:arm64 libgif-dev:arm64 libwebp-dev:arm64
  zlib1g-dev:arm64 libspng-dev:arm64 libpng-dev:arm64 libgtest-dev:arm64 libbenchmark-dev:arm64
  librsvg2-dev:arm64 libtiff-dev:arm64 libavif-dev:arm64 libheif-dev:arm64
  libde265-dev:arm64 libjxl-dev:arm64 libopenjp2-7-dev:arm64 libpoppler-glib8:arm64)
bench=(imagemagick librsvg2-bin time python3-numpy pngcheck libjpeg-turbo-progs
  python-matplotlib-data fonts-dejavu-core # showcase.py: its photo (matplotlib's sample_data/grace_hopper.jpg) and its labels' font
  # floors and makers for the other formats: tiff2rgba and tiffcp, bmptopnm, avifenc/avifdec,
  # heif-enc/heif-convert
  libtiff-tools netpbm libavif-bin libheif-examples
  # where the time goes: perf's samples of whole runs
  linux-perf)

packages=("${build[@]}")
for set in "$@"; do
  case "$set" in
    --tests) packages+=("${unit[@]}" "${format[@]}" "${fuzz[@]}" "${windows[@]}" "${arm64[@]}" "${package[@]}") ;;
    --unit) packages+=("${unit[@]}") ;;
    --format) packages+=("${format[@]}") ;;
    --fuzz) packages+=("${fuzz[@]}") ;;
    --windows) packages+=("${windows[@]}") ;;
    --arm64) packages+=("${arm64[@]}") ;;
    --package) packages+=("${package[@]}") ;;
    --bench) packages+=("${unit[@]}" "${bench[@]}") ;;
    *)
      echo "install-deps.sh: unknown set $set" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if printf '%s\n' "${missing[@]}" | grep -q ':arm64$' &&
  ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
