#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so
# that nothing it starts can reach or broadcast on this machine's interfaces
# (the program looks for a silent fan by broadcast). Exits 77, which ctest
# counts as skipped, where namespaces cannot be made.
if ! unshare -rn true 2>/dev/null; then
  echo "skipped: no network namespace of its own (unshare -rn not allowed here)"
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
