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
python3 - "$work/data/$ride" <<'PY'
import math, sys
cols = ("timestamp_ms,time_iso,elapsed_s,power_w,power_3s_w,heart_rate_bpm,rr_ms,cadence_rpm,"
        "balance_left_pct,balance_right_pct,crank_revs,energy_kj,heart_battery_pct,power_battery_pct,"
        "power_10s_w,power_30s_w,torque_nm,rmssd_ms,work_kj,workout_stage,workout_target_w,route_km,"
        "route_elev_m,route_lat,route_lon,speed_kmh,power_source,route_id,total_distance_km,workout_id,"
        "workout_name,power_sample_ms,heart_rate_sample_ms").split(",")
with open(sys.argv[1], "w", encoding="utf-8", newline="") as out:
    out.write("\ufeff" + ",".join(cols) + "\n")
    start, km, work = 1764576000000, 0.0, 0.0
    for i in range(14400):
        p = round(200 + 60 * math.sin(i / 45))
        cadence, hr, speed = 85 + i % 7, 130 + i % 20, 30 + 5 * math.sin(i / 300)
        km += speed / 3600
        work += p / 1000
        lap = km % 20
        t = start + i * 1000
        v = dict(timestamp_ms=t, elapsed_s=i, power_w=p, power_3s_w=p, heart_rate_bpm=hr,
                 rr_ms=round(60000 / hr, 1), cadence_rpm=cadence, balance_left_pct=49.5,
                 balance_right_pct=50.5, power_10s_w=p, power_30s_w=p,
                 torque_nm=round(p / (cadence * 2 * math.pi / 60), 2), rmssd_ms=31.4,
                 work_kj=round(work, 3), route_km=round(lap, 5),
                 route_elev_m=round(100 + 40 * math.sin(lap / 3), 2),
                 route_lat=round(31.2 + 0.05 * math.sin(lap / 4), 7), route_lon=round(121.4 + lap / 100, 7),
                 speed_kmh=round(speed, 3), power_source="trainer", route_id="jietaisi",
                 total_distance_km=round(km, 5), power_sample_ms=t - 120, heart_rate_sample_ms=t - 340)
        out.write(",".join(str(v.get(c, "")) for c in cols) + "\n")
PY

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
