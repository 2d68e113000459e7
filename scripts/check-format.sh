#!/usr/bin/env bash
# Fails when clang-format (with the repository's .clang-format) would change a
# tracked C++ file, when Prettier would change a web source, or when ESLint
# finds a fault in the web interface; lists what it found. Fix the layout with:
#   git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format -i
#   (cd web && npm run format)
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
if ! git ls-files -z '*.cpp' '*.hpp' | xargs -0 -r -n 40 -P 4 clang-format --dry-run --Werror; then
  echo "check-format: files above differ from clang-format's output" >&2
  status=1
fi
if ! (cd web && npx --offline prettier --check --log-level warn .); then
  echo "check-format: web files above differ from Prettier's output (npm run format fixes them)" >&2
  status=1
fi
if ! (cd web && npx --offline eslint --max-warnings 0 .); then
  echo "check-format: ESLint found the faults above (web/eslint.config.js)" >&2
  status=1
fi
exit $status
