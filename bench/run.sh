#!/usr/bin/env bash
# Runs the benchmark by hand: iconmill vs ImageMagick and Pillow.
# Usage: bench/run.sh [--runs N] [--out DIR]   (or BENCH_RUNS=N bench/run.sh)
# Installs the peers if missing, builds iconmill if build/iconmill is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

# Build tools and the peers (ImageMagick, rsvg-convert, Pillow, numpy).
bash scripts/install-deps.sh --bench

if [[ ! -x build/iconmill ]]; then
  cmake -B build -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j2 --target iconmill
fi

# Debian's interpreter: the one first on PATH may lack Pillow and numpy.
exec /usr/bin/python3 bench/bench.py "$@"
