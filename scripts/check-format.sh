#!/usr/bin/env bash
# Fails when clang-format (with the repository's .clang-format) would change a
# tracked C++ file, and lists what it would change. Fix with:
#   git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."

if ! git ls-files -z '*.cpp' '*.hpp' | xargs -0 -r -n 40 -P 4 clang-format --dry-run --Werror; then
  echo "check-format: files above differ from clang-format's output" >&2
  exit 1
fi
