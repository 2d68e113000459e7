#!/usr/bin/env python3
"""The measurements of stored_rides.sh against a running server; with a
callgrind output file, the instructions of each reply of a server that runs
under callgrind with instrumentation off.

    stored_rides.py PID PORT REVIEW_SECONDS [CALLGRIND_OUT]
"""
import glob
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

pid, port, review_seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
STORED = "session-2026-12-01_08-00-00.csv"
REPEATS = 10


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
    """The server's processor time so far, summed over its threads to the nanosecond."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def timed_get(path):
    """The body, the wall seconds and the server's processor seconds of one request."""
    start_cpu = cpu_seconds()
    body, elapsed = get(path)
    return body, elapsed, cpu_seconds() - start_cpu


def get(path):
    """The body and the seconds from sending the request to its last byte.

    A bare socket reads the reply: http.client's chunked reading took longer
    than the server's writing on a busy machine, so the clock timed the client."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as conn:
        start = time.perf_counter()
        conn.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        reply = bytearray()
        piece = bytearray(1 << 20)
        while n := conn.recv_into(piece):
            reply += piece[:n]
        elapsed = time.perf_counter() - start
    head, _, body = bytes(reply).partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    if status != 200:
        raise SystemExit(f"GET {path}: {status}")
    if b"transfer-encoding: chunked" in head.lower():
        body = unchunk(body)
    return body, elapsed


def unchunk(body):
    """The bytes of a chunked body."""
    out, at = bytearray(), 0
    while True:
        line_end = body.index(b"\r\n", at)
        size = int(body[at:line_end], 16)
        if size == 0:
            return bytes(out)
        out += body[line_end + 2:line_end + 2 + size]
        at = line_end + 2 + size + 2


ROUTES = [
    ("rows document, 9 h", f"/api/recordings/data?file={STORED}", 0.060),
    ("rows document, 4 h in progress", "/api/recordings/data?file=live", 0.025),
    ("GPX, 9 h", f"/api/recordings/gpx?file={STORED}", 0.040),
    ("FIT, 9 h", f"/api/recordings/fit?file={STORED}", 0.025),
    ("CSV download, 9 h", f"/api/recordings/download?file={STORED}", None),
]

def instructions_of(path, out_file):
    """Instructions the server runs for one request: counted from just before it to its dump."""
    subprocess.run(["callgrind_control", "-i", "on", str(pid)], check=True, capture_output=True)
    before = set(glob.glob(out_file + ".*"))
    get(path)
    subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True)
    subprocess.run(["callgrind_control", "-i", "off", str(pid)], check=True, capture_output=True)
    (dump,) = set(glob.glob(out_file + ".*")) - before
    with open(dump) as f:
        for line in f:
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit(f"no totals in {dump}")


if len(sys.argv) > 4:
    print(f"{'reply':32} {'first':>16} {'second':>16}  (instructions)")
    for name, path, _ in ROUTES:
        counts = [instructions_of(path, sys.argv[4]) for _ in range(2)]
        print(f"{name:32} {counts[0]:16,} {counts[1]:16,}")
    sys.exit(0)

time.sleep(2)
idle = status_mb("VmRSS")
print(f"idle: {idle:.1f} MB")
print(f"(wall and cpu: medians of {REPEATS} requests after the first; cpu is the server's processor time, "
      "the figure to trust on a busy machine)")
print(f"{'reply':32} {'size':>9} {'first':>9} {'first cpu':>10} {'median':>9} {'best':>9} {'cpu':>8} "
      f"{'goal':>8} {'peak beyond idle':>17}")
bodies = {}
for name, path, goal in ROUTES:
    before = status_mb("VmRSS")
    reset_peak()
    body, first, first_cpu = timed_get(path)
    peak = status_mb("VmHWM") - before
    runs = [timed_get(path)[1:] for _ in range(REPEATS)]
    walls, cpus = [r[0] for r in runs], [r[1] for r in runs]
    bodies[path] = body
    goal_text = f"<= {goal * 1000:.0f} ms" if goal else ""
    print(f"{name:32} {len(body) / 1e6:7.2f}MB {first * 1000:7.1f}ms {first_cpu * 1000:8.1f}ms "
          f"{statistics.median(walls) * 1000:7.1f}ms {min(walls) * 1000:7.1f}ms "
          f"{statistics.median(cpus) * 1000:6.1f}ms {goal_text:>8} {peak:13.1f} MB")

document = json.loads(bodies[ROUTES[0][1]])
dumps = []
for _ in range(5):
    start = time.process_time()
    json.dumps(document, separators=(",", ":"), ensure_ascii=False)
    dumps.append(time.process_time() - start)
runs = [timed_get(ROUTES[0][1])[1:] for _ in range(5)]
rows_wall = statistics.median(r[0] for r in runs)
rows_cpu = statistics.median(r[1] for r in runs)
dumps_cpu = statistics.median(dumps)
print(f"Python json.dumps of the same document: median {dumps_cpu * 1000:.0f} ms of processor time; "
      f"the server is {dumps_cpu / rows_wall:.1f}x faster by the clock, {dumps_cpu / rows_cpu:.1f}x by its "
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
