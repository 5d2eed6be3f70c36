#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs one.
# Usage: fuzz/run.sh TARGET [SECONDS] [FORMAT]
#   TARGET   convert or png_differential
#   SECONDS  how long to run (default 600)
#   FORMAT   png, jpeg, gif, webp, svg, pdf, ico, icns, bmp, tiff, psd, avif,
#            heif, jxl, jp2, qoi, pnm or tga: start
#            from that format's seeds only
# The growing corpus and any crash are kept in build-fuzz/runs/TARGET-FORMAT;
# a crash's file goes into fuzz/regressions/TARGET once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: fuzz/run.sh TARGET [SECONDS] [FORMAT]}
seconds=${2:-600}
format=${3:-all}
bash scripts/install-deps.sh --fuzz

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DICONMILL_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${target}_fuzzer" make_seeds ||
  [[ -x build-fuzz/fuzz/${target}_fuzzer ]]  # a broken work tree: the last build

work=build-fuzz/runs/$target-$format
mkdir -p "$work/corpus" "$work/seeds" "$work/crashes"
build-fuzz/fuzz/make_seeds "$work/seeds"
if [[ $format != all ]]; then
  case $format in
    png) keep='^(png|stored)-' ;;
    jpeg) keep='^jpeg-' ;;
    gif) keep='^gif-' ;;
    webp) keep='^webp-' ;;
    svg) keep='^svgz?-' ;;
    pdf) keep='^pdf-' ;;
    ico) keep='^(ico|cur)-' ;;
    icns) keep='^icns-' ;;
    bmp) keep='^bmp-' ;;
    avif) keep='^avif-' ;;
    heif) keep='^heif-' ;;
    jxl) keep='^jxl-' ;;
    jp2) keep='^jp2-' ;;
    tiff) keep='^tiff-' ;;
    psd) keep='^ps[db]-' ;;
    qoi) keep='^qoi-' ;;
    pnm) keep='^pnm-' ;;
    tga) keep='^tga-' ;;
    *) echo "unknown format: $format" >&2; exit 2 ;;
  esac
  for f in "$work"/seeds/*; do
    [[ $(basename "$f") =~ $keep ]] || rm "$f"
  done
fi

options=()
corpora=("$work/corpus" "$work/seeds")
if [[ $format == all ]]; then
  corpora+=("fuzz/corpus/$target")
else
  options+=(-dict="fuzz/$format.dict")
fi
[[ $target == png_differential ]] && options=(-dict=fuzz/png.dict)

# A copy runs, so that the targets can be rebuilt meanwhile. Fork mode goes
# on after a crash, a timeout or running out of memory, keeping each input.
cp "build-fuzz/fuzz/${target}_fuzzer" "$work/fuzzer"
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 LSAN_OPTIONS=suppressions=fuzz/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1 \
  "$work/fuzzer" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" -timeout=20 -max_len=16384 \
  -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$work/crashes/" "${options[@]}" \
  "${corpora[@]}"
