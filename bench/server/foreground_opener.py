#!/usr/bin/env python3
"""`torvi --open` with an opener that runs the browser in the foreground, as
xdg-open does without a known desktop, from outside.

A fake `xdg-open`, first on the PATH, execs a stand-in browser (`sleep`) that
stays until this script ends it, after the program's own end too.

1. Requests answered while the opener runs: REQUESTS requests of the live
   state, one after another, from the moment the address is printed (each
   given 2 s; counting stops at the first unanswered). Goal: every one
   answered, the median within a few milliseconds.
2. SIGTERM while it runs: goal status 0, the ordered shutdown's time.
3. A new start on the same port once the program has ended, the browser
   still running: goal it serves (a browser that inherited the listener
   would hold the port: "Address already in use").

    bench/server/foreground_opener.py [REQUESTS]

Environment: TORVI (the program, default build/torvi).
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TORVI = os.environ.get("TORVI", str(ROOT / "build" / "torvi"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_open(data, port, bin_folder):
    env = {**os.environ, "TORVI_DISABLE_TELEMETRY": "1", "TORVI_DISABLE_UPDATES": "1",
           "PATH": f"{bin_folder}:/usr/bin:/bin"}
    process = subprocess.Popen([TORVI, "--open", "--port", str(port), "--data-dir", str(data)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    line = process.stdout.readline()
    return process, line


def running_browsers(record):
    """The stand-in browsers the opener started that still run."""
    pids = [int(line) for line in record.read_text().split()] if record.exists() else []
    running = []
    for pid in pids:
        try:
            if Path(f"/proc/{pid}/comm").read_text().strip() == "sleep":
                running.append(pid)
        except OSError:
            pass
    return running


def answered_requests(port, count):
    latencies = []
    for _ in range(count):
        began = time.monotonic()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/sensors", timeout=2) as reply:
                reply.read()
        except OSError:
            break
        latencies.append((time.monotonic() - began) * 1000)
    return latencies


def main():
    requests = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        opener = work / "bin" / "xdg-open"
        opener.parent.mkdir()
        browsers = work / "browsers"
        opener.write_text(f'#!/bin/sh\necho $$ >> "{browsers}"\nexec sleep 100000\n')
        opener.chmod(0o755)
        port = free_port()
        process, line = start_open(work / "data", port, opener.parent)
        try:
            if not line.startswith("Local:"):
                sys.exit(f"the program did not start: {line!r}")
            latencies = answered_requests(port, requests)
            if latencies:
                print(f"requests while the opener runs: {len(latencies)} of {requests} answered, median "
                      f"{statistics.median(latencies):.1f} ms, largest {max(latencies):.1f} ms "
                      "(goal: all, a few ms)")
            else:
                print(f"requests while the opener runs: 0 of {requests} answered, the first got no answer in 2 s "
                      "(goal: all, a few ms)")
            first_browsers = running_browsers(browsers)
            began = time.monotonic()
            process.send_signal(signal.SIGTERM)
            try:
                status = process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                status = "none: still there at 60 s"
            print(f"SIGTERM while the opener runs: gone after {(time.monotonic() - began) * 1000:.0f} ms, "
                  f"status {status} (goal: 0)")
            browser_alive = bool(first_browsers) and first_browsers[0] in running_browsers(browsers)
            restart, line = start_open(work / "data", port, opener.parent)
            if line.startswith("Local:"):
                outcome = "serves"
                restart.send_signal(signal.SIGTERM)
            else:
                outcome = f"fails: {restart.stderr.read().strip().splitlines()[-1]}"
            restart.wait(timeout=60)
            print(f"a new start on the same port, the browser {'still running' if browser_alive else 'gone'}: "
                  f"{outcome} (goal: serves)")
        finally:
            if process.poll() is None:
                process.kill()
            for pid in running_browsers(browsers):
                os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    main()
