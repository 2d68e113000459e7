# Sourced by the server benchmarks, from the top of the tree: the program
# (TORVI, default build/torvi, built if missing), the cores it runs on
# (SERVER_CORES, default 0,1), a work folder with an empty data folder that
# goes away at the end with the server, and the session name a benchmark's
# ride takes.
torvi=${TORVI:-build/torvi}
server_cores=${SERVER_CORES:-0,1}
[[ -x $torvi ]] || make build

work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
session=session-2026-12-01_08-00-00
mkdir -p "$work/data"

# Parks `$session` for its save, as a program that ended during the ride left it.
park_session() {
  printf '{"session_id":"%s","route":"jietaisi","started":1764576000000,"packets":0,"repeat_route":false,"end_distance":null}' \
    "$session" >"$work/data/pending-ride.json"
}

# Starts the program on the data folder and a free port, run through "$@"
# (say prlimit and its options) if given; sets `pid` and `base` and returns
# once it answers. Exits the benchmark if it ends first.
start_server() {
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  SPDLOG_LEVEL=warn TORVI_DISABLE_TELEMETRY=1 TORVI_DISABLE_UPDATES=1 \
    taskset -c "$server_cores" "$@" "$torvi" --serve --port "$port" --data-dir "$work/data" >/dev/null 2>"$work/err" &
  pid=$!
  base=http://127.0.0.1:$port
  for _ in $(seq 1200); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the program ended: $(cat "$work/err")"
      exit 1
    fi
    curl -fs -o /dev/null "$base/api/sensors" && return
    sleep 0.1
  done
  echo "the program did not answer within 120 s"
  exit 1
}

# The server's peak resident memory so far, in MB.
peak_mb() { awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }
