#!/usr/bin/env bash
# The program's resident memory idle and after exporting a four-hour ride
# (14 400 one-second rows) as FIT and as GPX. Goals: below 20 MB idle, below
# 30 MB after the exports.
#   bench/server/export_memory.sh
# Environment: TORVI (the program, default build/torvi), SERVER_CORES
# (default 0,1).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/server/bench_server.sh
ride=$session.csv
python3 bench/server/make_ride.py "$work/data/$ride" 14400
start_server
rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }
sleep 3
echo "idle: $(rss_mb) MB (goal < 20)"
for format in fit gpx; do
  bytes=$(curl -fs -o /dev/null -w '%{size_download}' "$base/api/recordings/$format?file=$ride")
  sleep 2
  echo "after the $format export ($bytes bytes): $(rss_mb) MB (goal < 30)"
done
