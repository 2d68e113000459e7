#!/usr/bin/env bash
# The rows document of a saved 9-hour ride (32 400 rows of `make_ride.py`, no
# raw log: the rows' RR intervals stand in), best and median of REPEATS
# requests after a first one, for each program named, one after another on
# the same core: two builds side by side, the same ride and flags. The
# client reads on CLIENT_CORE. Goal: no slower than the build before the
# review read every interval (54272d5).
#   bench/server/rows_document.sh build/torvi /path/to/other/torvi
# Environment: SERVER_CORES (default 0), CLIENT_CORE (default 1), REPEATS (default 10).
set -euo pipefail
cd "$(dirname "$0")/../.."
SERVER_CORES=${SERVER_CORES:-0}
source bench/server/bench_server.sh
programs=("$@")
[[ ${#programs[@]} -gt 0 ]] || programs=("$torvi")
python3 bench/server/make_ride.py "$work/data/$session.csv" 32400

for torvi in "${programs[@]}"; do
  start_server
  taskset -c "${CLIENT_CORE:-1}" python3 - "$base" "$session.csv" "${REPEATS:-10}" "$torvi" <<'PY'
import socket, statistics, sys, time, urllib.parse
base, file, repeats, program = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
host, port = urllib.parse.urlsplit(base).hostname, urllib.parse.urlsplit(base).port

def get_ms():
    with socket.create_connection((host, port), timeout=120) as conn:
        start = time.perf_counter()
        conn.sendall(f"GET /api/recordings/data?file={file} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        size = 0
        while chunk := conn.recv(1 << 20):
            size += len(chunk)
        return (time.perf_counter() - start) * 1000, size

get_ms()  # the first: files and pages warmed
times = []
for _ in range(repeats):
    ms, size = get_ms()
    times.append(ms)
print(f"{program}: rows document {size / 1e6:.1f} MB, best {min(times):.1f} ms, median {statistics.median(times):.1f} ms")
PY
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
done
