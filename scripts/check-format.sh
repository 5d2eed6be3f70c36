#!/usr/bin/env bash
# Fails, listing them, when committed C++ files differ from what clang-format
# makes of them with the project's .clang-format. `clang-format -i FILE` puts
# one right.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --format
bad=()
while IFS= read -r f; do
  clang-format --style=file "$f" | cmp -s - "$f" || bad+=("$f")
done < <(git ls-files '*.cc' '*.h')
if ((${#bad[@]})); then
  echo "not formatted with clang-format (clang-format -i FILE):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
