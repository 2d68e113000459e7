#!/usr/bin/env bash
# A ride file larger than any ride: a sparse session CSV of SIZE (default 10G,
# costing no disk), first as the parked ride's, then as a saved ride's beside
# an 8-hour ride. Prints for each the time until the program answers, and the
# time of the recordings list, the analytics summary and the ride's rows
# document. Goals: it answers within 5 s, the list and the summary within 2 s.
#   bench/server/huge_ride_file.sh
# Environment: TORVI (the program, default build/torvi), SIZE (as truncate
# takes it), SERVER_CORES (default 0,1), MAX_SECONDS (a request's limit,
# default 600).
set -euo pipefail
cd "$(dirname "$0")/../.."
torvi=${TORVI:-build/torvi}
size=${SIZE:-10G}
server_cores=${SERVER_CORES:-0,1}
max_seconds=${MAX_SECONDS:-600}
[[ -x $torvi ]] || make build

work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

run() {
  local kind=$1 session=$2
  local data=$work/$kind
  mkdir -p "$data"
  if [[ $kind == parked ]]; then
    printf '{"session_id":"%s","route":"jietaisi","started":1764576000000,"packets":0,"repeat_route":false,"end_distance":null}' \
      "$session" >"$data/pending-ride.json"
  else
    python3 bench/server/make_ride.py "$data/session-2026-11-29_08-00-00.csv" 28800 1764403200000
  fi
  truncate -s "$size" "$data/$session.csv"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local start
  start=$(date +%s%N)
  SPDLOG_LEVEL=warn TORVI_DISABLE_TELEMETRY=1 TORVI_DISABLE_UPDATES=1 taskset -c "$server_cores" \
    "$torvi" --serve --port "$port" --data-dir "$data" >/dev/null 2>"$work/$kind.err" &
  pid=$!
  until curl -fs "http://127.0.0.1:$port/api/sensors" >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the program ended: $(cat "$work/$kind.err")"
      exit 1
    fi
    sleep 0.05
  done
  echo "$kind ride's CSV of $size: answering after $(ms_since "$start") ms (goal <= 5000)"
  for target in /api/recordings /api/analytics/summary "/api/recordings/data?file=$session.csv"; do
    curl -s -o /dev/null --max-time "$max_seconds" -w "  $target: HTTP %{http_code} after %{time_total} s\n" \
      "http://127.0.0.1:$port$target" || echo "  $target: no answer within $max_seconds s"
  done
  echo "  (goal: the list and the summary within 2 s; the summary answers 404 with the fitness trends off)"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

run parked session-2026-12-01_08-00-00
run saved session-2026-11-30_08-00-00
