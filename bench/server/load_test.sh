#!/usr/bin/env bash
# Load test of the local server on loopback: starts build/torvi on a free port
# with an empty data directory, drives one path with wrk and prints requests
# per second and latency percentiles. Goal for GET /api/sensors on 2 cores:
# over 20 000 requests a second, p99 under 2 ms, no errors. The server is
# pinned to two cores (SERVER_CORES, default 0,1), wrk to others (WRK_CORES,
# default 2-5).
#   bench/server/load_test.sh [path] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
path=${1:-/api/sensors}
seconds=${2:-10}

command -v wrk >/dev/null || { echo "load_test: installing wrk" >&2; apt-get install -y -qq wrk >/dev/null; }
[[ -x build/torvi ]] || make build

data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
SPDLOG_LEVEL=warn TORVI_DISABLE_TELEMETRY=1 taskset -c "${SERVER_CORES:-0,1}" build/torvi --serve --port "$port" --data-dir "$data" >/dev/null &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$path")
echo "GET $path answers $status"
taskset -c "${WRK_CORES:-2-5}" wrk -t2 -c${CONNECTIONS:-16} -d"${seconds}s" --latency "http://127.0.0.1:$port$path"
