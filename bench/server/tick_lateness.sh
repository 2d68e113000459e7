#!/usr/bin/env bash
# The 200 ms control tick's lateness while wrk drives GET /api/sensors over
# 400 keep-alive connections: build/bench/server/tick_lateness (the program's
# context, request chain and threads, see its source) pinned to the server
# cores, wrk to others. Prints wrk's figures and the tick's p50, p99 and max
# lateness, once without load and then under load. Goal: p99 below 5 ms.
# Beside each run, wakeup_probe.py shows how late the machine itself wakes a
# bare real-time thread on the same cores: when that is late too, so is any tick.
# The program builds with the benchmarks, in build-bench (make bench).
# Runs on demand only; the figures mean little while the machine is busy.
#   bench/server/tick_lateness.sh [seconds]
# Environment: SERVER_CORES (default 0,1), WRK_CORES (default 2-5),
# WRK_THREADS (default 4), CONNECTIONS (default 400).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-20}
server_cores=${SERVER_CORES:-0,1}
wrk_cores=${WRK_CORES:-2-5}
connections=${CONNECTIONS:-400}
bench_build=${BENCH_BUILD:-build-bench}
program=$bench_build/bench/server/tick_lateness

command -v wrk >/dev/null || { echo "tick_lateness: installing wrk" >&2; apt-get install -y -qq wrk >/dev/null; }
[[ -x $program ]] || {
  [[ -f $bench_build/build.ninja ]] || make "$bench_build/build.ninja"
  cmake --build "$bench_build" --target tick_lateness
}

data=$(mktemp -d)
server=
trap '[[ -n $server ]] && kill "$server" 2>/dev/null; rm -rf "$data"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

run() {  # label, with_load
  local port
  port=$(free_port)
  rm -rf "$data"/* && mkdir -p "$data/ride"
  SPDLOG_LEVEL=warn taskset -c "$server_cores" "$program" "$port" "$seconds" "$data/ride" >"$data/out.txt" 2>&1 &
  server=$!
  for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$port/api/sensors" && break; sleep 0.1; done
  # Beside the tick, on the same cores: how late the machine wakes a bare thread.
  taskset -c "$server_cores" python3 bench/server/wakeup_probe.py "$((seconds - 2))" >"$data/machine.txt" 2>&1 &
  local probe=$!
  if [[ $2 == load ]]; then
    taskset -c "$wrk_cores" wrk -t"${WRK_THREADS:-4}" -c"$connections" -d"$((seconds - 2))s" --latency \
      "http://127.0.0.1:$port/api/sensors" | grep -E "Requests/sec|50%|99%|Socket errors|Non-2xx" || true
  fi
  wait "$server" || true
  server=
  wait "$probe" || true
  echo "$1: $(grep -A1 'control tick lateness' "$data/out.txt" || cat "$data/out.txt")"
  echo "  the machine: $(cat "$data/machine.txt")"
}

run "idle" none
run "wrk $connections connections" load
