# Sourced by the benchmarks that ride the fake BlueZ trainer: `start_fake_bluez
# FOLDER` starts a private system bus with its socket in FOLDER and the fake
# org.bluez on it (Debian's python3 with python3-dbus and python3-gi), exports
# DBUS_SYSTEM_BUS_ADDRESS and sets `dbus_pid` and `fake_pid`, which the
# caller stops; the benchmark ends if the fake does not start.
start_fake_bluez() {
  local tools ready
  tools=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools/fake_bluez" && pwd)
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$1/bus
  dbus_pid=$(/usr/bin/dbus-daemon --config-file="$tools/system-bus.conf" \
    --address="$DBUS_SYSTEM_BUS_ADDRESS" --print-pid --fork)
  coproc FAKE { /usr/bin/python3 "$tools/fake_bluez.py"; }
  fake_pid=$FAKE_PID
  read -r ready <&"${FAKE[0]}"
  [ "$ready" = ready ] || { echo "the fake BlueZ did not start" >&2; exit 1; }
}
