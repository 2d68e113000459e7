#!/usr/bin/env python3
"""How long a signal takes to end the program, from outside.

1. A start held up by a long parked ride (ROWS one-second rows from
   make_ride.py, default 3 000 000, about 600 MB): the program is sent SIGTERM
   halfway through its start, as timed by a first start left to finish. Goal:
   gone within 2 s with status 0, every file of the data folder unchanged.
2. A standard error nobody reads (a pipe, filled once the program serves):
   one SIGTERM, goal the ordered shutdown done as with a log that is read
   (status 0); then SIGTERM twice while an unfinished request holds the
   shutdown, goal gone at once (status 143).

    bench/server/signal_exit.py [ROWS]

Environment: TORVI (the program, default build/torvi).
"""
import hashlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TORVI = os.environ.get("TORVI", str(ROOT / "build" / "torvi"))
SESSION = "session-2026-12-01_08-00-00"
# The default log filter: the shutdown logs its first line at "info".
ENV = {name: value for name, value in os.environ.items() if name != "SPDLOG_LEVEL"}
ENV.update(TORVI_DISABLE_TELEMETRY="1", TORVI_DISABLE_UPDATES="1")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(data, stderr):
    port = free_port()
    process = subprocess.Popen([TORVI, "--serve", "--port", str(port), "--data-dir", str(data)],
                               stdout=subprocess.DEVNULL, stderr=stderr, env=ENV)
    return process, port


def answers(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/sensors", timeout=1):
            return True
    except OSError:
        return False


def wait_until_serving(process, port):
    while not answers(port):
        if process.poll() is not None:
            sys.exit(f"the program ended with status {process.returncode}")
        time.sleep(0.02)


def signalled_exit(process, signals=1):
    began = time.monotonic()
    process.send_signal(signal.SIGTERM)
    if signals == 2:
        while signal_pending(process.pid):
            time.sleep(0.001)
        process.send_signal(signal.SIGTERM)
    status = process.wait(timeout=120)
    return time.monotonic() - began, status


def signal_pending(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("ShdPnd:"):
            return (int(line.split()[1], 16) >> (signal.SIGTERM - 1)) & 1
    return False


def folder_digest(folder):
    digest = hashlib.sha256()
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        digest.update(str(path).encode())
        with path.open("rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    return digest.hexdigest()


def signal_during_start(work, rows):
    data = work / "parked"
    data.mkdir()
    subprocess.run([sys.executable, str(ROOT / "bench/server/make_ride.py"), str(data / f"{SESSION}.csv"),
                    str(rows)], check=True)
    (data / "pending-ride.json").write_text(
        f'{{"session_id":"{SESSION}","route":"jietaisi","started":1764576000000,"packets":0,'
        '"repeat_route":false,"end_distance":null}')
    before = folder_digest(data)
    began = time.monotonic()
    process, port = start(data, subprocess.DEVNULL)
    wait_until_serving(process, port)
    start_s = time.monotonic() - began
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=120)
    before = folder_digest(data)  # what a finished start leaves is the reference
    process, _ = start(data, subprocess.DEVNULL)
    time.sleep(start_s / 2)
    if process.poll() is not None:
        sys.exit("the start ended before the signal")
    seconds, status = signalled_exit(process)
    unchanged = folder_digest(data) == before
    print(f"parked ride of {rows} rows: a whole start takes {start_s:.1f} s")
    print(f"SIGTERM at {start_s / 2:.1f} s into the start: gone after {seconds * 1000:.0f} ms, status {status}, "
          f"data folder {'unchanged' if unchanged else 'CHANGED'} (goal: within 2 s, 0, unchanged)")


def fill(pipe_fd):
    filler = os.open(f"/proc/self/fd/{pipe_fd}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(filler, b"x" * 4096)
    except BlockingIOError:
        pass
    os.close(filler)


def open_unfinished_request(port):
    """A request whose body never ends: the shutdown drains it for up to 10 s."""
    connection = socket.create_connection(("127.0.0.1", port))
    connection.sendall(f"POST /api/profile HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                       "Content-Type: application/json\r\nContent-Length: 100\r\n"
                       "Expect: 100-continue\r\n\r\n".encode())
    connection.recv(64)  # its "100 Continue": the server reads the body
    connection.sendall(b"{")
    return connection


def signal_with_unread_log(work, signals):
    data = work / f"unread-{signals}"
    read_end, write_end = os.pipe()
    process, port = start(data, write_end)
    wait_until_serving(process, port)
    # Without it the shutdown could be over before the second signal comes.
    unfinished = open_unfinished_request(port) if signals == 2 else None
    fill(write_end)
    seconds, status = signalled_exit(process, signals)
    if unfinished:
        unfinished.close()
    os.close(read_end)
    os.close(write_end)
    goal = "status 0" if signals == 1 else "at once, status 143"
    print(f"standard error unread, {signals} SIGTERM: gone after {seconds * 1000:.0f} ms, status {status} "
          f"(goal: {goal})")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 3_000_000
    with tempfile.TemporaryDirectory() as work:
        signal_during_start(Path(work), rows)
        signal_with_unread_log(Path(work), 1)
        signal_with_unread_log(Path(work), 2)


if __name__ == "__main__":
    main()
