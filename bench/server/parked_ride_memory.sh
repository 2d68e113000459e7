#!/usr/bin/env bash
# A long parked ride, started and then saved: a session CSV of ROWS
# one-second rows (default 1 000 000, about 200 MB) waiting in
# "pending-ride.json", the program under an address-space limit of AS_MIB
# MiB (default 450). Prints the time until it answers and its peak resident
# memory after the start; then saves the ride ("local", which writes its GPX
# and runs the training analysis) and prints the save's status, its time and
# the peak resident memory of the whole run. The restore, the GPX and the
# analysis each stream the CSV. Goals: it starts with a peak below 80 MB; the
# save answers 200 with a peak below 200 MB; 3 000 000 rows (about 600 MB)
# save under AS_MIB=1536.
#   bench/server/parked_ride_memory.sh
#   ROWS=3000000 AS_MIB=1536 bench/server/parked_ride_memory.sh
# Environment: TORVI (the program, default build/torvi), ROWS, AS_MIB,
# SERVER_CORES (default 0,1).
set -euo pipefail
cd "$(dirname "$0")/../.."
torvi=${TORVI:-build/torvi}
rows=${ROWS:-1000000}
as_mib=${AS_MIB:-450}
server_cores=${SERVER_CORES:-0,1}
[[ -x $torvi ]] || make build

work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
session=session-2026-12-01_08-00-00
mkdir -p "$work/data"
python3 bench/server/make_ride.py "$work/data/$session.csv" "$rows"
printf '{"session_id":"%s","route":"jietaisi","started":1764576000000,"packets":0,"repeat_route":false,"end_distance":null}' \
  "$session" >"$work/data/pending-ride.json"
echo "parked CSV: $(du -m "$work/data/$session.csv" | cut -f1) MB, $rows rows; address space limit $as_mib MiB"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start=$(date +%s%N)
SPDLOG_LEVEL=warn TORVI_DISABLE_TELEMETRY=1 TORVI_DISABLE_UPDATES=1 \
  taskset -c "$server_cores" prlimit --as=$((as_mib * 1024 * 1024)) \
  "$torvi" --serve --port "$port" --data-dir "$work/data" >/dev/null 2>"$work/err" &
pid=$!
base=http://127.0.0.1:$port
state=
for _ in $(seq 1200); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the program ended: $(cat "$work/err")"
    exit 1
  fi
  state=$(curl -fs "$base/api/sensors" 2>/dev/null) && break
  sleep 0.1
done
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
csv_rows=$(python3 -c 'import json,sys; r=json.load(sys.stdin)["recording"]; print(r["state"], r["csvRows"])' <<<"$state")
echo "answering after: $elapsed_ms ms; recording: $csv_rows (want pending_save $rows)"
peak_mb() { awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }
echo "peak resident after the start: $(peak_mb) MB (goal < 80)"

start=$(date +%s%N)
status=$(curl -s -o "$work/reply" -w '%{http_code}' --max-time 1800 -H 'Content-Type: application/json' \
  -d "{\"sessionId\":\"$session\",\"choice\":\"local\"}" "$base/api/recording/finish" || true)
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the program ended during the save: $(tail -5 "$work/err")"
  exit 1
fi
echo "save: HTTP ${status:-none} after $elapsed_ms ms (want 200); GPX $(du -m "$work/data/$session.gpx" 2>/dev/null | cut -f1) MB"
echo "peak resident of the run: $(peak_mb) MB (goal < 200)"
new=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -H 'Content-Type: application/json' -d '{}' \
  "$base/api/recording/new" || true)
echo "a new session afterwards: HTTP ${new:-none} (want 200)"
grep -E 'WARN|ERROR|warn|error' "$work/err" | head -5 || true
