#!/usr/bin/env python3
"""How long a signal takes to end the program, from outside.

1. A start held up by a long parked ride (ROWS one-second rows from
   make_ride.py, default 3 000 000, about 600 MB): the program is sent SIGTERM
   halfway through its start, as timed by a first start left to finish. Goal:
   gone within 2 s with status 0, every file of the data folder unchanged.
2. A SIGTERM sent 0 to 300 ms after the program was started, before it
   serves: goal status 0 from the moment the program runs (before that, the
   dynamic loader's time, the signal's default action ends it).
3. A standard error nobody reads (a pipe, filled once the program serves):
   one SIGTERM, goal the ordered shutdown done as with a log that is read
   (status 0); then SIGTERM twice while an unfinished request holds the
   shutdown, goal gone at once (status 143).
4. A live ERG ride on the fake trainer (tools/fake_bluez on a private bus),
   standard error held once the trainer is at its target: (a) another
   user's pipe nobody reads, the program run as nobody (root only), (b) a
   file on a frozen ext4 (root only: a loop-mounted image), (c) a pipe of the
   same user nobody reads; the debug log filter, so that every request is logged. Twenty requests, then
   one SIGTERM: goal the requests answered, the trainer's release written and
   status 0 within 3 s.
5. A closed terminal during a live ERG ride on the fake trainer: SIGHUP
   twice, as the kernel and the shell each send it, the shutdown held by an
   unfinished request until the second is taken: goal status 0, the
   trainer's last write its release, the ride's GPX saved and both markers
   gone.

    bench/server/signal_exit.py [ROWS]

Environment: TORVI (the program, default build/torvi).
"""
import hashlib
import json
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


def wait_until_taken(process, signal_number):
    while process.poll() is None and signal_pending(process.pid, signal_number):
        time.sleep(0.001)


def signalled_exit(process, signals=1, signal_number=signal.SIGTERM, once_taken=None):
    """Sends the signal `signals` times and calls `once_taken` once the last one was taken: the time to the
    exit, and the exit status."""
    began = time.monotonic()
    for sent in range(signals):
        if sent:
            wait_until_taken(process, signal_number)  # else it would merge into the one before
        process.send_signal(signal_number)
    if once_taken:
        wait_until_taken(process, signal_number)
        once_taken()
    status = process.wait(timeout=120)
    return time.monotonic() - began, status


def signal_pending(pid, signal_number):
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return False
    for line in status.splitlines():
        if line.startswith("ShdPnd:"):
            return (int(line.split()[1], 16) >> (signal_number - 1)) & 1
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


def signal_at_each_moment_of_the_start(work):
    """The latest moment at which a signal still ends the program by its default action."""
    killed = []
    others = []
    for delay_ms in range(0, 305, 5):
        data = work / f"early-{delay_ms}"
        process, _ = start(data, subprocess.DEVNULL)
        time.sleep(delay_ms / 1000)
        process.send_signal(signal.SIGTERM)
        status = process.wait(timeout=120)
        if status == -signal.SIGTERM:
            killed.append(delay_ms)
        elif status != 0:
            others.append(f"{delay_ms} ms: {status}")
    print(f"SIGTERM 0 to 300 ms after the start (every 5 ms): killed by it up to "
          f"{max(killed) if killed else '-'} ms ({len(killed)} of 61), status 0 otherwise"
          f"{'; ' + ', '.join(others) if others else ''} (goal: status 0 once the program runs)")


FAKE_BLUEZ = ROOT / "tools" / "fake_bluez"
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with python3-dbus and python3-gi
TRAINER = "F0:00:00:00:00:03"
RELEASE_HEX = "A4094F0530FFFFFFFFFFFF00D7"
NOBODY = 65534


class FakeBluez:
    """The fake org.bluez on a private bus whose socket anyone may reach."""

    def __init__(self, folder):
        folder.mkdir()
        folder.chmod(0o755)
        self.address = f"unix:path={folder / 'bus'}"
        daemon = subprocess.run(["dbus-daemon", f"--config-file={FAKE_BLUEZ / 'system-bus.conf'}",
                                 f"--address={self.address}", "--print-pid", "--fork"],
                                capture_output=True, text=True, check=True)
        self.daemon = int(daemon.stdout.split()[0])
        self.fake = subprocess.Popen([SYSTEM_PYTHON, str(FAKE_BLUEZ / "fake_bluez.py")], stdout=subprocess.PIPE,
                                     stdin=subprocess.PIPE, env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.address},
                                     text=True)
        if self.fake.stdout.readline().strip() != "ready":
            sys.exit("the fake BlueZ did not start")

    def call(self, method):
        result = subprocess.run([SYSTEM_PYTHON, str(FAKE_BLUEZ / "fake_bluez.py"), "call", method],
                                capture_output=True, text=True,
                                env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.address})
        return result.stdout.split()

    def close(self):
        self.fake.terminate()
        self.fake.wait()
        os.kill(self.daemon, signal.SIGTERM)


def request(port, path, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data,
                                 headers={"content-type": "application/json"} if data else {})
    with urllib.request.urlopen(req, timeout=timeout) as reply:
        text = reply.read()
        return json.loads(text) if text else None


def workout_state(port, timeout=30):
    return request(port, "/api/sensors", timeout=timeout)["workout"].get("state")


def wait_for(condition, what, limit=60):
    until = time.monotonic() + limit
    while not condition():
        if time.monotonic() > until:
            sys.exit(f"gave up waiting for {what}")
        time.sleep(0.05)


class FrozenFileSystem:
    """A loop-mounted ext4 image that freeze() stops: a write to it then waits in the kernel."""

    def __init__(self, folder):
        folder.mkdir()
        image = folder / "image"
        with image.open("wb") as f:
            f.truncate(64 << 20)
        subprocess.run(["mkfs.ext4", "-q", str(image)], check=True)
        self.mount = folder / "mount"
        self.mount.mkdir()
        subprocess.run(["mount", "-o", "loop", str(image), str(self.mount)], check=True)
        self.frozen = False

    def freeze(self):
        subprocess.run(["fsfreeze", "-f", str(self.mount)], check=True)
        self.frozen = True

    def close(self):
        if self.frozen:
            subprocess.run(["fsfreeze", "-u", str(self.mount)], check=True)
        subprocess.run(["umount", "-l", str(self.mount)], check=True)


def start_erg_ride(bluez, data, stderr, launcher=(), env=None):
    """The program on the fake trainer, an ERG workout running: the process and its port."""
    port = free_port()
    process = subprocess.Popen([*launcher, TORVI, "--serve", "--port", str(port), "--data-dir", str(data)],
                               stdout=subprocess.DEVNULL, stderr=stderr,
                               env={**ENV, "DBUS_SYSTEM_BUS_ADDRESS": bluez.address, **(env or {})})
    try:
        wait_until_serving(process, port)
        request(port, "/api/ble/scan", {}, timeout=60)
        request(port, "/api/ble/connect", {"slot": "trainer", "id": TRAINER})
        wait_for(lambda: request(port, "/api/sensors")["sensors"]["trainer"]["status"]["state"] == "ready",
                 "the trainer")
        request(port, "/api/workout/command", {"action": "start", "mode": "erg"})
        wait_for(lambda: workout_state(port) == "running", "the ERG workout")
    except BaseException:
        process.kill()
        process.wait()
        raise
    return process, port


def erg_ride_with_held_log(work, case):
    name = {"other": "(a) another user's pipe nobody reads, program as nobody",
            "frozen": "(b) a file on a frozen ext4", "pipe": "(c) a pipe nobody reads"}[case]
    if case != "pipe" and os.geteuid() != 0:
        print(f"ERG ride, standard error {name}: skipped (needs root)")
        return
    folder = work / f"erg-{case}"
    folder.mkdir()
    folder.chmod(0o755)
    bluez = FakeBluez(folder / "bus")
    data = folder / "data"
    data.mkdir()
    launcher = []
    if case == "other":
        os.chown(data, NOBODY, NOBODY)
        launcher = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    frozen = FrozenFileSystem(folder / "frozen") if case == "frozen" else None
    if frozen:
        stderr = os.open(frozen.mount / "torvi.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    else:
        read_end, stderr = os.pipe()
    process = None
    try:
        process, port = start_erg_ride(bluez, data, stderr, launcher, {"SPDLOG_LEVEL": "debug"})
        if frozen:
            frozen.freeze()
        else:
            fill(stderr)
        began = time.monotonic()
        try:
            for _ in range(20):
                request(port, "/api/profile", timeout=5)  # each logged at the debug level
            answered = workout_state(port, timeout=5) == "running"
        except OSError:
            answered = False
        answer_s = time.monotonic() - began
        try:
            seconds, status = signalled_exit(process)
        except subprocess.TimeoutExpired:
            seconds, status = 120, "none: still there"
        released = bluez.call("TrainerWriteLog")[-1:] == [RELEASE_HEX]
        print(f"ERG ride, standard error {name}: 20 requests while held "
              f"{'answered' if answered else 'NOT ANSWERED'} in {answer_s * 1000:.0f} ms; SIGTERM: gone after "
              f"{seconds * 1000:.0f} ms, status {status}, release {'written' if released else 'NOT WRITTEN'} "
              "(goal: answered, within 3 s, 0, written)")
    finally:
        if process and process.poll() is None:
            process.kill()
        if frozen:
            frozen.close()
        else:
            os.close(read_end)
        if process:
            process.wait()
        os.close(stderr)
        bluez.close()


def erg_ride_hung_up(work):
    folder = work / "hung-up"
    folder.mkdir()
    folder.chmod(0o755)
    bluez = FakeBluez(folder / "bus")
    data = folder / "data"
    data.mkdir()
    try:
        process, port = start_erg_ride(bluez, data, subprocess.DEVNULL)
        unfinished = open_unfinished_request(port)
        try:
            seconds, status = signalled_exit(process, 2, signal.SIGHUP, unfinished.close)
        except subprocess.TimeoutExpired:
            process.kill()
            seconds, status = 120, "none: still there"
        last_write = (bluez.call("TrainerWriteLog") or ["none"])[-1]
        markers = [name for name in (".trainer-under-control", ".ride-in-progress") if (data / name).exists()]
        saved = len(list(data.glob("session-*.gpx")))
        status_text = f"killed by signal {-status}" if isinstance(status, int) and status < 0 else f"status {status}"
        print(f"ERG ride, two SIGHUP (a closed terminal): gone after {seconds * 1000:.0f} ms, {status_text}, "
              f"last trainer write {'the release' if last_write == RELEASE_HEX else last_write}, "
              f"{saved} ride GPX saved, markers left: {', '.join(markers) or 'none'} "
              "(goal: 0, the release, 1, none)")
    finally:
        bluez.close()


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 3_000_000
    with tempfile.TemporaryDirectory() as work:
        Path(work).chmod(0o755)  # for the program run as nobody
        signal_during_start(Path(work), rows)
        signal_at_each_moment_of_the_start(Path(work))
        signal_with_unread_log(Path(work), 1)
        signal_with_unread_log(Path(work), 2)
        for case in ("other", "frozen", "pipe"):
            erg_ride_with_held_log(Path(work), case)
        erg_ride_hung_up(Path(work))


if __name__ == "__main__":
    main()
