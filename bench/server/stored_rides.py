#!/usr/bin/env python3
"""The measurements of stored_rides.sh against a running server.

    stored_rides.py PID PORT REVIEW_SECONDS
"""
import http.client
import json
import os
import sys
import threading
import time

pid, port, review_seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
STORED = "session-2026-12-01_08-00-00.csv"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def status_mb(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise KeyError(field)


def reset_peak():
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def get(path):
    """The body and the seconds from sending the request to its last byte."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    start = time.perf_counter()
    conn.request("GET", path)
    reply = conn.getresponse()
    body = reply.read()
    elapsed = time.perf_counter() - start
    conn.close()
    if reply.status != 200:
        raise SystemExit(f"GET {path}: {reply.status}")
    return body, elapsed


ROUTES = [
    ("rows document, 9 h", f"/api/recordings/data?file={STORED}", 0.060),
    ("rows document, 4 h in progress", "/api/recordings/data?file=live", 0.025),
    ("GPX, 9 h", f"/api/recordings/gpx?file={STORED}", 0.040),
    ("FIT, 9 h", f"/api/recordings/fit?file={STORED}", 0.025),
    ("CSV download, 9 h", f"/api/recordings/download?file={STORED}", None),
]

time.sleep(2)
idle = status_mb("VmRSS")
print(f"idle: {idle:.1f} MB")
print("(cpu: the server's processor time per request, mean of 10: the figure to trust on a busy machine)")
print(f"{'reply':32} {'size':>9} {'first':>9} {'best of 10':>11} {'cpu':>8} {'goal':>8} {'peak beyond idle':>17}")
bodies = {}
for name, path, goal in ROUTES:
    before = status_mb("VmRSS")
    reset_peak()
    body, first = get(path)
    peak = status_mb("VmHWM") - before
    start_cpu = cpu_seconds()
    best = min(get(path)[1] for _ in range(10))
    cpu = (cpu_seconds() - start_cpu) / 10
    bodies[path] = body
    goal_text = f"<= {goal * 1000:.0f} ms" if goal else ""
    print(f"{name:32} {len(body) / 1e6:7.2f}MB {first * 1000:7.1f}ms {best * 1000:9.1f}ms {cpu * 1000:6.1f}ms "
          f"{goal_text:>8} {peak:13.1f} MB")

document = json.loads(bodies[ROUTES[0][1]])
dumps = []
for _ in range(3):
    start = time.perf_counter()
    json.dumps(document, separators=(",", ":"), ensure_ascii=False)
    dumps.append(time.perf_counter() - start)
start_cpu = cpu_seconds()
rows_best = min(get(ROUTES[0][1])[1] for _ in range(5))
rows_cpu = (cpu_seconds() - start_cpu) / 5
print(f"Python json.dumps of the same document: {min(dumps) * 1000:.0f} ms; "
      f"the server is {min(dumps) / rows_best:.1f}x faster by the clock, {min(dumps) / rows_cpu:.1f}x by its "
      f"processor time (goal >= 6x)")

time.sleep(2)
reset_peak()
base = status_mb("VmRSS")
threads = [threading.Thread(target=get, args=(ROUTES[0][1],)) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(f"four rows documents at once: peak {status_mb('VmHWM'):.1f} MB (from {base:.1f}; goal < 120)")
time.sleep(2)
print(f"2 s after the last reply: {status_mb('VmRSS'):.1f} MB (goal < 30)")

start_cpu, start = cpu_seconds(), time.perf_counter()
requests = 0
while time.perf_counter() - start < review_seconds:
    get(ROUTES[1][1])
    requests += 1
    time.sleep(max(0.0, start + requests * 3 - time.perf_counter()))
share = (cpu_seconds() - start_cpu) / (time.perf_counter() - start)
print(f"review of the 4 h ride in progress, every 3 s for {review_seconds:.0f} s ({requests} requests): "
      f"{share * 100:.2f} % of a core (goal <= 1 %)")
