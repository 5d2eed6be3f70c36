#!/usr/bin/env bash
# Runs the benchmark by hand: iconmill vs ImageMagick and Pillow, and for SVG
# vs ImageMagick and rsvg-convert.
# Usage: bench/run.sh [--runs N] [--out DIR]   (or BENCH_RUNS=N bench/run.sh)
# Installs the peers if missing and builds iconmill (Release) in build/.
set -euo pipefail
cd "$(dirname "$0")/.."

# Build tools, the peers and floors (ImageMagick, rsvg-convert, Pillow, numpy,
# libtiff's and netpbm's tools, perf), and the Tango icons (tango-icon-theme,
# in the unit set that --bench includes).
bash scripts/install-deps.sh --bench

# The tool, the benchmark's inflate-only floor and the in-process stages,
# brought up to date.
cmake -B build -DCMAKE_BUILD_TYPE=Release -DICONMILL_TESTS=ON >/dev/null
cmake --build build -j2 --target iconmill zlib_inflate micro_bench

# Debian's interpreter: the one first on PATH may lack Pillow and numpy.
exec /usr/bin/python3 bench/bench.py "$@"
