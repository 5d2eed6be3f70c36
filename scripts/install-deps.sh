#!/usr/bin/env bash
# Installs the Debian packages that building and testing iconmill need.
# Usage: scripts/install-deps.sh [--bench | --windows | --fuzz]
#   --bench adds the benchmark's peers, --windows the cross compiler and Wine,
#   --fuzz clang and its libFuzzer and sanitizer runtimes.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev googletest libbenchmark-dev
  libdeflate-dev libjpeg62-turbo-dev libgif-dev libwebp-dev zlib1g-dev
  # libspng: the tests compare our PNG decoder with it.
  libspng-dev
  # Independent readers and fixture makers used by the tests.
  python3 python3-pil icoutils
)
case "${1:-}" in
  --bench) packages+=(imagemagick librsvg2-bin time python3-numpy pngcheck libjpeg-turbo-progs) ;;
  # The Windows build, cross-compiled, and Wine to run it.
  --windows) packages+=(g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64) ;;
  --fuzz) packages+=(clang libclang-rt-14-dev) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
