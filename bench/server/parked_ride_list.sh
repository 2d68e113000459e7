#!/usr/bin/env bash
# The recordings list beside a long parked ride: a session CSV of ROWS
# one-second rows (default 1 000 000, about 180 MB) waiting in
# "pending-ride.json", and one saved ride of an hour. Prints the median and
# slowest of RUNS lists (default 10) after the start, then of the lists asked
# for while the parked ride is being saved ("local": its GPX, then the
# training analysis), and the bytes the program read for one list. The
# parked ride is not listed, so nothing of its CSV need be read. Goal: each
# list within 50 ms, also during the save.
#   bench/server/parked_ride_list.sh
#   TORVI=/path/to/an/older/torvi bench/server/parked_ride_list.sh
# Environment: TORVI (the program, default build/torvi), ROWS, RUNS,
# SERVER_CORES (default 0,1).
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=${ROWS:-1000000}
runs=${RUNS:-10}
source bench/server/bench_server.sh
python3 bench/server/make_ride.py "$work/data/$session.csv" "$rows"
python3 bench/server/make_ride.py "$work/data/session-2026-11-30_08-00-00.csv" 3600 1764489600000
park_session
echo "parked CSV: $(du -m "$work/data/$session.csv" | cut -f1) MB, $rows rows"

start_server

read_bytes() { awk '/^rchar/ {print $2}' "/proc/$pid/io"; }
# The median and slowest of RUNS lists, in ms; "list" of the files it names.
lists() {
  for _ in $(seq "$runs"); do
    curl -s -o "$work/list" -w '%{time_total}\n' --max-time 120 "$base/api/recordings"
  done | sort -n | awk '{t[NR] = $1 * 1000} END {printf "median %.1f ms, slowest %.1f ms", t[int((NR + 1) / 2)], t[NR]}'
}

before=$(read_bytes)
curl -s -o /dev/null "$base/api/recordings"
echo "one list read $(($(read_bytes) - before)) bytes"
echo "lists after the start: $(lists); listed: $(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["files"]))' "$work/list") files"

curl -s -o /dev/null --max-time 1800 -H 'Content-Type: application/json' \
  -d "{\"sessionId\":\"$session\",\"choice\":\"local\"}" "$base/api/recording/finish" &
saving=$!
sleep 0.2
echo "lists during the save: $(lists); the save still running: $(kill -0 "$saving" 2>/dev/null && echo yes || echo no)"
wait "$saving" || true
