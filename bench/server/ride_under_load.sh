#!/usr/bin/env bash
# The rows a live ERG ride keeps while requests hold the program: the real
# program, the fake BlueZ and its FE-C trainer (90 rpm), an ERG workout
# recording; then CLIENTS clients (half the GPX export, half the rows
# document of a saved ride of SAVED_ROWS rows, which has no GPX of its own)
# send their request and read nothing for HOLD_S seconds. Counted from the
# ride's CSV: the rows whose time falls in that window against the seconds it
# spans, and the largest step between two rows. Goal: no second without its
# row while the requests hold the program.
# Needs dbus-daemon and Debian's python3 with python3-dbus and python3-gi.
# Usage: bench/server/ride_under_load.sh [program]
# Environment: SERVER_CORES (default 0-3), CLIENTS (40), SAVED_ROWS (1000000), HOLD_S (20).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
program=${1:-$root/build/torvi}
server_cores=${SERVER_CORES:-0-3}
clients=${CLIENTS:-40}
saved_rows=${SAVED_ROWS:-1000000}
hold_s=${HOLD_S:-20}
work=$(mktemp -d)
data=$work/data
trainer=F0:00:00:00:00:03
torvi_pid= fake_pid= dbus_pid=

cleanup() {
  [ -n "$torvi_pid" ] && kill "$torvi_pid" 2>/dev/null && wait "$torvi_pid" 2>/dev/null || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$data"
saved=session-2026-12-01_08-00-00
python3 "$root/bench/server/make_ride.py" "$data/$saved.csv" "$saved_rows"

source "$root/bench/server/fake_bluez.sh"
start_fake_bluez "$work"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
origin=http://127.0.0.1:$port
TORVI_DISABLE_TELEMETRY=1 TORVI_DISABLE_UPDATES=1 taskset -c "$server_cores" "$program" --serve --port "$port" \
  --data-dir "$data" >"$work/torvi.out" 2>"$work/torvi.log" &
torvi_pid=$!
until curl -sf "$origin/api/sensors" >/dev/null; do sleep 0.1; done
post() { curl -s --max-time 10 -X POST -H 'content-type: application/json' -d "$2" "$origin$1"; }
post /api/ble/scan '{}' >/dev/null
post /api/ble/connect "{\"slot\":\"trainer\",\"id\":\"$trainer\"}" >/dev/null
until curl -s "$origin/api/sensors" | python3 -c 'import json, sys; sys.exit(json.load(sys.stdin)["sensors"]["trainer"]["status"]["state"] != "ready")'; do
  sleep 0.2
done
post /api/workout/command '{"action":"start","mode":"erg"}' >/dev/null

/usr/bin/python3 - "$port" "$data" "$saved" "$clients" "$hold_s" <<'PY'
import csv, glob, os, socket, sys, time
port, data, saved, clients, hold_s = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])

def live_csv():
    return [p for p in glob.glob(os.path.join(data, "session-*.csv")) if saved not in p]

def row_times():
    paths = live_csv()
    if not paths:
        return []
    with open(paths[0], encoding="utf-8-sig", newline="") as f:
        return [int(r["timestamp_ms"]) for r in csv.DictReader(f) if r.get("timestamp_ms")]

while len(row_times()) < 5:  # the ride records
    time.sleep(0.2)
held = []
begin_ms = time.time() * 1000
for i in range(clients):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    path = "gpx" if i % 2 == 0 else "data"
    s.sendall(f"GET /api/recordings/{path}?file={saved}.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    held.append(s)  # never read
time.sleep(hold_s)
end_ms = time.time() * 1000
for s in held:
    s.close()
time.sleep(2)  # the rows of the window's last seconds
times = [t for t in row_times() if begin_ms <= t <= end_ms]
seconds = round((end_ms - begin_ms) / 1000)
steps = [(b - a) / 1000 for a, b in zip([begin_ms] + times, times + [end_ms])]
print(f"{clients} clients for {hold_s:.0f} s: {len(times)} rows in {seconds} s of the ride "
      f"({max(seconds - len(times), 0)} missing), longest time without a row {max(steps):.2f} s")
PY
grep -c 'seconds left without a row' "$work/torvi.log" | sed 's/^/late-tick warnings: /' || true
