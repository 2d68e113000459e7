#!/usr/bin/env bash
# Starting with a long parked ride: a session CSV of ROWS one-second rows
# (default 1 000 000, about 200 MB) waiting in "pending-ride.json", the program
# under an address-space limit of 1.5 GB. Prints the time until it answers and
# its peak resident memory; the restore streams the CSV, so the peak stays
# near that of a start without it. Goals: it starts, peak below 80 MB.
#   bench/server/parked_ride_memory.sh
# Environment: TORVI (the program, default build/torvi), ROWS, SERVER_CORES
# (default 0,1).
set -euo pipefail
cd "$(dirname "$0")/../.."
torvi=${TORVI:-build/torvi}
rows=${ROWS:-1000000}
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
echo "parked CSV: $(du -m "$work/data/$session.csv" | cut -f1) MB, $rows rows"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start=$(date +%s%N)
SPDLOG_LEVEL=warn TORVI_DISABLE_TELEMETRY=1 TORVI_DISABLE_UPDATES=1 \
  taskset -c "$server_cores" prlimit --as=$((1536 * 1024 * 1024)) \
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
awk '/^VmHWM/ {printf "peak resident: %.1f MB (goal < 80)\n", $2 / 1024}' "/proc/$pid/status"
