#!/usr/bin/env bash
# Installs what is missing, builds build/iconmill, and converts the images
# given as arguments (or the shipped sample) into icons beside them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# The tests and their libraries are not needed for converting: scripts/test.sh
# installs those and configures the same build with them.
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DICONMILL_TESTS=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target iconmill
if [[ $# -eq 0 ]]; then
  set -- "$root/samples/logo.png"
fi
"$root/build/iconmill" "$@"
for f in "$@"; do echo "wrote $f.ico"; done
