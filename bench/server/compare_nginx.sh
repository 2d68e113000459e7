#!/usr/bin/env bash
# Torvi against nginx on the same bytes, on loopback. Torvi and nginx (two
# workers) are pinned to the same cores, wrk to others; nginx serves a saved
# copy of the live-state document Torvi just answered. Three alternating
# rounds at 50 and 400 keep-alive connections, then Torvi on one core, and a
# table of requests/s, p50, p99 and the ratios (medians of the rounds).
# Runs on demand only; the figures mean little while the machine is busy.
#   bench/server/compare_nginx.sh [seconds per run]
# Environment: SERVER_CORES (default 0,1), ONE_CORE (default 0),
# WRK_CORES (default 2-5), WRK_THREADS (default 4), ROUNDS (default 3),
# TORVI (the program, default build/torvi).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
server_cores=${SERVER_CORES:-0,1}
one_core=${ONE_CORE:-0}
wrk_cores=${WRK_CORES:-2-5}
wrk_threads=${WRK_THREADS:-4}
rounds=${ROUNDS:-3}
torvi=${TORVI:-build/torvi}
path=/api/sensors

need=()
command -v wrk >/dev/null || need+=(wrk)
[[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
if ((${#need[@]})); then
  echo "compare_nginx: installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
[[ -x $torvi ]] || make build

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user and read the saved body
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
torvi_pid=
nginx_pid=
stop_torvi() {
  if [[ -n $torvi_pid ]]; then kill "$torvi_pid" 2>/dev/null || true; wait "$torvi_pid" 2>/dev/null || true; fi
  torvi_pid=
}
cleanup() {
  stop_torvi
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() { for _ in $(seq 100); do curl -fs -o /dev/null "$1" && return 0; sleep 0.1; done; echo "no answer from $1" >&2; exit 1; }

start_torvi() {  # cores
  mkdir -p "$work/data"
  torvi_port=$(free_port)
  SPDLOG_LEVEL=warn TORVI_DISABLE_TELEMETRY=1 TORVI_DISABLE_UPDATES=1 \
    taskset -c "$1" "$torvi" --serve --port "$torvi_port" --data-dir "$work/data" >/dev/null 2>&1 &
  torvi_pid=$!
  wait_for "http://127.0.0.1:$torvi_port$path"
}

start_torvi "$server_cores"
mkdir -p "$work/www/api" "$work/nginx"
curl -fs "http://127.0.0.1:$torvi_port$path" >"$work/www/api/sensors"
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type application/json;
  }
}
CONF
taskset -c "$server_cores" /usr/sbin/nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port$path"
echo "body: $(wc -c <"$work/www/api/sensors") bytes; servers on cores $server_cores, wrk on $wrk_cores"

results="$work/results.txt"
run() {  # label connections port
  local out
  out=$(taskset -c "$wrk_cores" wrk -t"$wrk_threads" -c"$2" -d"${seconds}s" --latency "http://127.0.0.1:$3$path")
  grep -q "Non-2xx\|Socket errors" <<<"$out" && echo "warning ($1, $2 connections): $(grep 'Non-2xx\|Socket errors' <<<"$out")" >&2
  local rps p50 p99
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$1 $2 $rps $p50 $p99" | tee -a "$results"
}

for round in $(seq "$rounds"); do
  for connections in 50 400; do
    run torvi "$connections" "$torvi_port"
    run nginx "$connections" "$nginx_port"
  done
done
stop_torvi
start_torvi "$one_core"
for round in $(seq "$rounds"); do run torvi-1core 50 "$torvi_port"; done

python3 - "$results" <<'PY'
import statistics, sys
def ms(text):
    for unit, k in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * k
    return float(text)
runs = {}
for line in open(sys.argv[1]):
    label, conns, rps, p50, p99 = line.split()
    runs.setdefault((label, int(conns)), []).append((float(rps), ms(p50), ms(p99)))
def med(key, i):
    return statistics.median(r[i] for r in runs[key])
print(f"\n{'load':<16}{'Torvi req/s':>13}{'p50 ms':>9}{'p99 ms':>9}{'nginx req/s':>13}{'p50 ms':>9}{'p99 ms':>9}{'ratio':>8}")
for c in (50, 400):
    t, n = ("torvi", c), ("nginx", c)
    print(f"{str(c) + ' connections':<16}{med(t,0):>13.0f}{med(t,1):>9.2f}{med(t,2):>9.2f}"
          f"{med(n,0):>13.0f}{med(n,1):>9.2f}{med(n,2):>9.2f}{med(t,0)/med(n,0):>8.2f}")
one = ("torvi-1core", 50)
print(f"Torvi two cores / one core at 50 connections: {med(('torvi',50),0):.0f} / {med(one,0):.0f} = "
      f"{med(('torvi',50),0)/med(one,0):.2f}")
PY
