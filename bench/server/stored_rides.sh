#!/usr/bin/env bash
# Stored rides at the speed of the disk: the rows document, GPX, FIT and CSV
# of a 9-hour ride (32 400 rows) and the rows document of a 4-hour ride in
# progress, one request at a time on one core, beside Python's json.dumps of
# the same document; the memory they hold while sent and after; the server's
# share of a core while one browser reviews the ride in progress every 3 s.
# Goals: rows document <= 60 ms and >= 6x faster than json.dumps, the ride
# in progress <= 25 ms, GPX <= 40 ms and FIT <= 25 ms from the first request
# on; a reply holds about its own size beyond idle; four rows documents at
# once peak below 120 MB; RSS below 30 MB 2 s after the last reply; the
# review <= 1 % of a core.
#   bench/server/stored_rides.sh
# Environment: TORVI (the program, default build/torvi), SERVER_CORES
# (default 0), REVIEW_SECONDS (default 30). INSTRUCTIONS=1 runs the server
# under callgrind instead and counts the instructions of each reply: a figure
# that a busy machine does not change, where processor counters are not to be had.
set -euo pipefail
cd "$(dirname "$0")/../.."
torvi=${TORVI:-build/torvi}
server_cores=${SERVER_CORES:-0}
[[ -x $torvi ]] || make build

work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/data"
python3 bench/server/make_ride.py "$work/data/session-2026-12-01_08-00-00.csv" 32400
# The ride in progress: parked when the program last stopped, offered again at start.
python3 bench/server/make_ride.py "$work/data/session-2026-12-02_08-00-00.csv" 14400 1764662400000
echo '{"session_id":"session-2026-12-02_08-00-00","route":"jietaisi","packets":0,"repeat_route":false}' \
  >"$work/data/pending-ride.json"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
counter=()
[[ -n ${INSTRUCTIONS:-} ]] && counter=(valgrind --tool=callgrind --instr-atstart=no "--callgrind-out-file=$work/callgrind.out")
SPDLOG_LEVEL=warn TORVI_DISABLE_TELEMETRY=1 TORVI_DISABLE_UPDATES=1 \
  taskset -c "$server_cores" "${counter[@]}" "$torvi" --serve --port "$port" --data-dir "$work/data" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 600); do curl -fs -o /dev/null "http://127.0.0.1:$port/api/sensors" && break; sleep 0.1; done
if [[ -n ${INSTRUCTIONS:-} ]]; then
  python3 bench/server/stored_rides.py "$pid" "$port" 0 "$work/callgrind.out"
else
  python3 bench/server/stored_rides.py "$pid" "$port" "${REVIEW_SECONDS:-30}"
fi
