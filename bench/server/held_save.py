#!/usr/bin/env python3
"""How the requests answer while a save holds the ride's files, from outside.

The test build holds the "ride save" section of a finish for good (a disk
that never comes back); meanwhile forty commands that need the ride's files,
a workout stop and a profile save are sent at once, ROUNDS times (default 5),
each round on a fresh program. Goals: every ride command answers 503 within
1 s, the stop and the profile save 200 within 1 s. The test
(tests/main/ride_files_test.cpp) holds the same with wide bounds.

    bench/server/held_save.py [ROUNDS]

Environment: TORVI_TEST_BUILD (default build/torvi_test_build).
"""
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

from signal_exit import answers, free_port

ROOT = Path(__file__).resolve().parents[2]
TORVI = os.environ.get("TORVI_TEST_BUILD", str(ROOT / "build" / "torvi_test_build"))
SESSION = "session-2026-03-01_08-00-00"
ENV = dict(os.environ, TORVI_DISABLE_TELEMETRY="1", TORVI_DISABLE_UPDATES="1",
           TORVI_TEST_HANG_SECTION="ride save", SPDLOG_LEVEL="debug")
RIDE_COMMANDS = [("/api/route/reset", {}), ("/api/recording/new", {}), ("/api/recording/start", {}),
                 ("/api/recording/end", {"sessionId": SESSION}), ("/api/routes/select", {"routeId": "jietaisi"})]


def post(port, path, body, timeout=60):
    """The status and the seconds to the answer (status 0: none within `timeout`)."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    sent = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, time.monotonic() - sent
    except urllib.error.HTTPError as refused:
        return refused.code, time.monotonic() - sent
    except OSError:
        return 0, time.monotonic() - sent


def parked_ride(data):
    subprocess.run([sys.executable, str(ROOT / "bench/server/make_ride.py"), str(data / f"{SESSION}.csv"), "60",
                    "1772323200000"], check=True)
    (data / "pending-ride.json").write_text(
        f'{{"session_id":"{SESSION}","route":"jietaisi","started":1772323200000,"packets":0,'
        '"repeat_route":false,"end_distance":null}')


def round_with_save_held(work, number):
    data = work / f"round-{number}"
    data.mkdir()
    parked_ride(data)
    log = work / f"round-{number}.log"
    port = free_port()
    with log.open("w") as stderr:
        process = subprocess.Popen([TORVI, "--serve", "--port", str(port), "--data-dir", str(data)],
                                   stdout=subprocess.DEVNULL, stderr=stderr, env=ENV)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=48) as pool:
            while not answers(port):
                if process.poll() is not None:
                    sys.exit(f"the program ended with status {process.returncode}")
                time.sleep(0.02)
            pool.submit(post, port, "/api/recording/finish", {"sessionId": SESSION, "choice": "local"}, 600)
            while 'section="ride save"' not in log.read_text():
                if process.poll() is not None:
                    sys.exit(f"the program ended with status {process.returncode}")
                time.sleep(0.02)
            commands = [pool.submit(post, port, *RIDE_COMMANDS[i % len(RIDE_COMMANDS)]) for i in range(40)]
            stop = pool.submit(post, port, "/api/workout/command", {"action": "stop"})
            profile = pool.submit(post, port, "/api/profile", {"ftp": 250})
            replies = [c.result() for c in commands]
            figures = {"commands": max(t for _, t in replies), "stop": stop.result()[1],
                       "profile": profile.result()[1]}
            statuses = {"commands": sorted({s for s, _ in replies}), "stop": stop.result()[0],
                        "profile": profile.result()[0]}
            process.kill()  # the held save never ends: its request ends with the program
    finally:
        process.kill()
        process.wait()
    return figures, statuses


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    seen = []
    with tempfile.TemporaryDirectory() as work:
        for number in range(rounds):
            figures, statuses = round_with_save_held(Path(work), number)
            seen.append(figures)
            print(f"round {number + 1}: slowest of 40 ride commands {figures['commands'] * 1000:.0f} ms "
                  f"(statuses {statuses['commands']}), stop {figures['stop'] * 1000:.0f} ms "
                  f"({statuses['stop']}), profile save {figures['profile'] * 1000:.0f} ms ({statuses['profile']})")
    for name in ("commands", "stop", "profile"):
        values = [f[name] * 1000 for f in seen]
        print(f"{name}: median {statistics.median(values):.0f} ms, worst {max(values):.0f} ms (goal: within 1000 ms)")


if __name__ == "__main__":
    main()
