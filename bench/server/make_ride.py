#!/usr/bin/env python3
"""Writes a session CSV of ROWS one-second rows of a steady ride along the
"jietaisi" route, as the recorder writes them: the benchmarks' long rides.

    make_ride.py PATH ROWS [START_UNIX_MS]
"""
import math
import sys

COLUMNS = ("timestamp_ms,time_iso,elapsed_s,power_w,power_3s_w,heart_rate_bpm,rr_ms,cadence_rpm,"
           "balance_left_pct,balance_right_pct,crank_revs,energy_kj,heart_battery_pct,power_battery_pct,"
           "power_10s_w,power_30s_w,torque_nm,rmssd_ms,work_kj,workout_stage,workout_target_w,route_km,"
           "route_elev_m,route_lat,route_lon,speed_kmh,power_source,route_id,total_distance_km,workout_id,"
           "workout_name,power_sample_ms,heart_rate_sample_ms").split(",")


def main():
    path, rows = sys.argv[1], int(sys.argv[2])
    start = int(sys.argv[3]) if len(sys.argv) > 3 else 1764576000000
    with open(path, "w", encoding="utf-8", newline="") as out:
        out.write("\ufeff" + ",".join(COLUMNS) + "\n")
        km, work = 0.0, 0.0
        for i in range(rows):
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
            out.write(",".join(str(v.get(c, "")) for c in COLUMNS) + "\n")


if __name__ == "__main__":
    main()
