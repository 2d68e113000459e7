#!/usr/bin/env bash
# Every server figure in one run, for a quiet machine: GET /api/sensors
# against nginx on the same cores (compare_nginx.sh), the control tick's
# lateness idle and under 400 connections (tick_lateness.sh) and the resident
# memory around a four-hour ride's exports (export_memory.sh). The programs
# come from the benchmark build (build-bench), built first when needed.
# Takes about six minutes after the build.
#   bench/server/measure_all.sh
# Environment: SERVER_CORES (default 0,1), ONE_CORE (default 0), WRK_CORES
# (default 2-5), WRK_THREADS (default 4), as the scripts it runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench_build=${BENCH_BUILD:-build-bench}
[[ -f $bench_build/build.ninja ]] || make "$bench_build/build.ninja"
cmake --build "$bench_build" --target torvi tick_lateness
export TORVI=$bench_build/torvi BENCH_BUILD=$bench_build

echo "== $(date -u '+%F %T') UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== GET /api/sensors, Torvi against nginx"
bench/server/compare_nginx.sh 10
echo "== control tick lateness"
bench/server/tick_lateness.sh 60
echo "== resident memory"
bench/server/export_memory.sh
echo "== done $(date -u '+%F %T') UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
