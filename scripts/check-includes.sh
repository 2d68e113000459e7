#!/usr/bin/env bash
# Includes run downward: no module below app/app (every folder of app/ but
# app/app and app/main) may include a header of app/app. Fails with the
# offending lines.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root/app"
found=0
for module in */; do
  module="${module%/}"
  [[ "$module" == app || "$module" == main ]] && continue
  if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"app/app/' "$module"; then
    found=1
  fi
done
if [[ $found -ne 0 ]]; then
  echo "These modules sit below app/app and must not include its headers." >&2
  exit 1
fi
