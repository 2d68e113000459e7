#!/usr/bin/env bash
# A long parked ride, started and then saved: a session CSV of ROWS
# one-second rows (default 1 000 000, about 200 MB) waiting in
# "pending-ride.json", the program under an address-space limit of AS_MIB
# MiB (default 450). Prints the time until it answers and its peak resident
# memory after the start; then saves the ride ("local", which writes its GPX
# and runs the training analysis) and prints the save's status, its time,
# the save's own peak resident memory (the peak is reset once the program
# answers) and that of the whole run. The restore, the GPX and the analysis
# each stream the CSV. Several lengths in ROWS ("100000 1000000 1760000")
# give the save's peak against the ride's length. Goals: it starts with a
# peak below 80 MB; the save answers 200 with a peak that does not grow with
# the ride (below 200 MB); 3 000 000 rows (about 600 MB) save under
# AS_MIB=1536.
#   bench/server/parked_ride_memory.sh
#   ROWS="100000 1000000 1760000" bench/server/parked_ride_memory.sh
#   ROWS=3000000 AS_MIB=1536 bench/server/parked_ride_memory.sh
# Environment: TORVI (the program, default build/torvi), ROWS, AS_MIB,
# SERVER_CORES (default 0,1).
set -euo pipefail
cd "$(dirname "$0")/../.."
as_mib=${AS_MIB:-450}
source bench/server/bench_server.sh

for rows in ${ROWS:-1000000}; do
  rm -f "$work/data"/*
  python3 bench/server/make_ride.py "$work/data/$session.csv" "$rows"
  park_session
  echo "parked CSV: $(du -m "$work/data/$session.csv" | cut -f1) MB, $rows rows; address space limit $as_mib MiB"

  start=$(date +%s%N)
  start_server prlimit --as=$((as_mib * 1024 * 1024))
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  state=$(curl -fs "$base/api/sensors")
  csv_rows=$(python3 -c 'import json,sys; r=json.load(sys.stdin)["recording"]; print(r["state"], r["csvRows"])' <<<"$state")
  echo "answering after: $elapsed_ms ms; recording: $csv_rows (want pending_save $rows)"
  echo "peak resident after the start: $(peak_mb) MB (goal < 80)"
  started_mb=$(peak_mb)
  echo 5 >"/proc/$pid/clear_refs"  # the peak from here on is the save's

  start=$(date +%s%N)
  status=$(curl -s -o "$work/reply" -w '%{http_code}' --max-time 1800 -H 'Content-Type: application/json' \
    -d "{\"sessionId\":\"$session\",\"choice\":\"local\"}" "$base/api/recording/finish" || true)
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the program ended during the save: $(tail -5 "$work/err")"
    exit 1
  fi
  echo "save: HTTP ${status:-none} after $elapsed_ms ms (want 200); GPX $(du -m "$work/data/$session.gpx" 2>/dev/null | cut -f1) MB"
  [[ $status == 200 ]] || echo "  reply: $(head -c 300 "$work/reply")"
  save_mb=$(peak_mb)
  echo "peak resident of the save: $save_mb MB, of the run: $(python3 -c "print(max($started_mb, $save_mb))") MB (goal < 200, flat with the ride's length)"
  new=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -H 'Content-Type: application/json' -d '{}' \
    "$base/api/recording/new" || true)
  echo "a new session afterwards: HTTP ${new:-none} (want 200)"
  grep -E 'WARN|ERROR|warn|error' "$work/err" | head -5 || true
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
done
