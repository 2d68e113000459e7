#!/usr/bin/env bash
# An ERG start while the disk of the data folder is frozen (fsfreeze), against
# the real program, the fake BlueZ and its FE-C trainer, which pedals at
# 90 rpm: twice a second, the workout's state, why it waits or ended, the
# frames the trainer was sent and how long the live state took to answer;
# then the disk is thawed and the marker's fate shown. The ride is recording
# before the freeze (its files and marker made), so the start itself has no
# file to touch. Needs root (a loop-mounted ext4 image and fsfreeze),
# dbus-daemon and Debian's python3 with python3-dbus and python3-gi.
# Usage: bench/server/held_marker_start.sh [program] [seconds frozen] [seconds watched]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
program=${1:-$root/build/torvi}
frozen_s=${2:-14}
watch_s=${3:-16}
work=$(mktemp -d)
data=$work/data
trainer=F0:00:00:00:00:03
torvi_pid= fake_pid= dbus_pid=

cleanup() {
  fsfreeze -u "$data" 2>/dev/null || true
  [ -n "$torvi_pid" ] && kill "$torvi_pid" 2>/dev/null && wait "$torvi_pid" 2>/dev/null || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null || true
  umount "$data" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

truncate -s 64M "$work/disk.img"
mkfs.ext4 -q "$work/disk.img"
mkdir "$data"
mount -o loop "$work/disk.img" "$data"

source "$root/bench/server/fake_bluez.sh"
start_fake_bluez "$work"
writes() { /usr/bin/python3 "$root/tools/fake_bluez/fake_bluez.py" call TrainerWriteLog | grep -c . || true; }

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
origin=http://127.0.0.1:$port
TORVI_DISABLE_TELEMETRY=1 TORVI_DISABLE_UPDATES=1 "$program" --serve --port "$port" --data-dir "$data" \
  >"$work/torvi.out" 2>"$work/torvi.log" &
torvi_pid=$!
until curl -sf "$origin/api/sensors" >/dev/null; do sleep 0.1; done
post() { curl -s --max-time 10 -X POST -H 'content-type: application/json' -d "$2" "$origin$1"; }
live() { curl -s --max-time 5 "$origin/api/sensors"; }
post /api/ble/scan '{}' >/dev/null
post /api/ble/connect "{\"slot\":\"trainer\",\"id\":\"$trainer\"}" >/dev/null
until live | python3 -c 'import json, sys; sys.exit(json.load(sys.stdin)["sensors"]["trainer"]["status"]["state"] != "ready")'; do
  sleep 0.2
done

post /api/recording/start '{}' >/dev/null
until [ -e "$data/.ride-in-progress" ] && ls "$data"/session-*.jsonl >/dev/null 2>&1; do sleep 0.2; done
sync
fsfreeze -f "$data"
post /api/workout/command '{"action":"start","mode":"erg"}' >/dev/null
# Twice a second from the start: the workout as the live state tells it, the
# frames the trainer got, and how long the live state took to answer.
/usr/bin/python3 - "$origin" "$root/tools/fake_bluez/fake_bluez.py" "$data" "$frozen_s" "$watch_s" <<'PY'
import json, os, subprocess, sys, time, urllib.request
origin, fake, data, frozen_s, watch_s = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
start = time.monotonic()
thawed = False
print("seconds  state       waitReason   endReason              frames  reply ms  marker")
while (elapsed := time.monotonic() - start) < watch_s:
    if not thawed and elapsed >= frozen_s:
        subprocess.run(["fsfreeze", "-u", data], check=True)
        thawed = True
        print(f"{elapsed:7.1f}  thawed")
    asked = time.monotonic()
    with urllib.request.urlopen(origin + "/api/sensors", timeout=10) as reply:
        workout = json.load(reply)["workout"]
    reply_ms = (time.monotonic() - asked) * 1000
    log = subprocess.run(["/usr/bin/python3", fake, "call", "TrainerWriteLog"], capture_output=True, text=True).stdout
    frames = len(log.split())
    marker = "yes" if thawed and os.path.exists(os.path.join(data, ".trainer-under-control")) else "-"
    print("%7.1f  %-10s  %-11s  %-21s  %6d  %8.0f  %s" % (elapsed, workout.get("state", ""), workout.get("waitReason"),
          workout.get("endReason"), frames, reply_ms, marker), flush=True)
    time.sleep(max(0.0, 0.5 - (time.monotonic() - asked)))
if not thawed:
    subprocess.run(["fsfreeze", "-u", data], check=True)
PY
sleep 1
echo "after the thaw: marker $([ -e "$data/.trainer-under-control" ] && echo on || echo not on) the disk," \
  "trainer frames: $(/usr/bin/python3 "$root/tools/fake_bluez/fake_bluez.py" call TrainerWriteLog | tr '\n' ' ')"
