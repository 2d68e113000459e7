#!/usr/bin/env bash
# The program's resident memory idle and after exporting a four-hour ride
# (14 400 one-second rows) as FIT and as GPX. Goals: below 20 MB idle, below
# 30 MB after the exports.
#   bench/server/export_memory.sh
# Environment: TORVI (the program, default build/torvi), SERVER_CORES
# (default 0,1).
set -euo pipefail
cd "$(dirname "$0")/../.."
torvi=${TORVI:-build/torvi}
server_cores=${SERVER_CORES:-0,1}
[[ -x $torvi ]] || make build

work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
ride=session-2026-12-01_08-00-00.csv
mkdir -p "$work/data"
python3 bench/server/make_ride.py "$work/data/$ride" 14400

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
SPDLOG_LEVEL=warn TORVI_DISABLE_TELEMETRY=1 TORVI_DISABLE_UPDATES=1 \
  taskset -c "$server_cores" "$torvi" --serve --port "$port" --data-dir "$work/data" >/dev/null 2>&1 &
pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 100); do curl -fs -o /dev/null "$base/api/sensors" && break; sleep 0.1; done
rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }
sleep 3
echo "idle: $(rss_mb) MB (goal < 20)"
for format in fit gpx; do
  bytes=$(curl -fs -o /dev/null -w '%{size_download}' "$base/api/recordings/$format?file=$ride")
  sleep 2
  echo "after the $format export ($bytes bytes): $(rss_mb) MB (goal < 30)"
done
