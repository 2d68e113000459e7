#!/usr/bin/env bash
# What ten paired screens cost the server: inside two network namespaces made
# here (never on this machine's own interfaces), build/torvi shares its port
# on 10.78.0.1 and ten "phones" (10.78.0.10 … 19) pair and poll /api/sensors
# every 750 ms over keep-alive connections, as the interface does. Prints
# the server's CPU time over the run as a share of one core. Needs root.
# Goal: at most 1 % of one core.
#   bench/server/lan_screens.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
[[ -x build/torvi ]] || make build
[[ $(id -u) == 0 ]] || { echo "lan_screens: needs root for network namespaces" >&2; exit 1; }

tag=lb$$
host=${tag}h
phone=${tag}p
data=$(mktemp -d)
torvi_pid=
cleanup() {
  if [[ -n $torvi_pid ]]; then kill "$torvi_pid" 2>/dev/null || true; wait "$torvi_pid" 2>/dev/null || true; fi
  ip netns del "$host" 2>/dev/null || true
  ip netns del "$phone" 2>/dev/null || true
  rm -rf "$data"
}
trap cleanup EXIT

ip netns add "$host"
ip netns add "$phone"
ip -n "$host" link add lan0 type veth peer name lan0 netns "$phone"
ip -n "$host" addr add 10.78.0.1/24 dev lan0
for n in $(seq 10 19); do ip -n "$phone" addr add "10.78.0.$n/24" dev lan0; done
for ns in "$host" "$phone"; do ip -n "$ns" link set lo up; ip -n "$ns" link set lan0 up; done

port=8765
TORVI_DISABLE_TELEMETRY=1 TORVI_DISABLE_UPDATES=1 ip netns exec "$host" build/torvi --serve --port "$port" \
  --data-dir "$data" >"$data/out" 2>"$data/err" &
torvi_pid=$!
for _ in $(seq 100); do grep -q Local: "$data/out" 2>/dev/null && break; sleep 0.1; done

ip netns exec "$host" /usr/bin/python3 - "$port" "$seconds" "$torvi_pid" "$phone" <<'PY'
import http.client, json, os, sys, threading, time, ctypes

port, seconds, pid, phone = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
local = f"127.0.0.1:{port}"

def invite():
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/api/network", json.dumps({"action": "invite"}),
              {"Host": local, "Origin": f"http://{local}", "Content-Type": "application/json"})
    return json.loads(c.getresponse().read())["code"]

# The phones live in the other namespace: this thread moves there.
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open(f"/run/netns/{phone}", os.O_RDONLY)
done = threading.Event()

def ticks():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

lan = f"10.78.0.1:{port}"
def phone_loop(address, cookie):
    c = http.client.HTTPConnection("10.78.0.1", port, source_address=(address, 0))
    while not done.is_set():
        c.request("GET", "/api/sensors", headers={"Host": lan, "Cookie": cookie})
        r = c.getresponse(); r.read()
        if r.status != 200: raise SystemExit(f"{address}: {r.status}")
        done.wait(0.75)

def in_phone(work):
    def run():
        if libc.setns(fd, 0x40000000) != 0: raise SystemExit("setns failed")
        work()
    t = threading.Thread(target=run); t.start(); return t

# Each phone pairs with a fresh code, made from the host namespace.
pairs = []
for n in range(10, 20):
    address = f"10.78.0.{n}"
    code = invite()
    result = {}
    def do_pair(address=address, code=code, result=result):
        c = http.client.HTTPConnection("10.78.0.1", port, source_address=(address, 0))
        c.request("POST", "/api/pair", json.dumps({"code": code}),
                  {"Host": lan, "Origin": f"http://{lan}", "Content-Type": "application/json"})
        r = c.getresponse(); r.read()
        result["cookie"] = r.getheader("Set-Cookie").split(";")[0]
    in_phone(do_pair).join()
    pairs.append((address, result["cookie"]))

threads = [in_phone(lambda a=a, k=k: phone_loop(a, k)) for a, k in pairs]
time.sleep(2)
hz = os.sysconf("SC_CLK_TCK")
start_ticks, start = ticks(), time.monotonic()
time.sleep(seconds)
used = (ticks() - start_ticks) / hz
elapsed = time.monotonic() - start
done.set()
for t in threads: t.join()
print(f"10 paired screens polling every 750 ms for {elapsed:.0f} s: server CPU {used:.2f} s = {100 * used / elapsed:.2f} % of one core")
PY
