#!/usr/bin/env python3
"""How late the machine itself wakes a sleeping thread: a thread that sleeps
for 200 ms again and again, as the control tick does, at real-time priority
when allowed (it then waits for nothing of this machine's own work, so its
lateness is the host's: a virtual machine's processor taken away, for one).
Prints p50, p99 and max after SECONDS.
  wakeup_probe.py SECONDS
"""
import os
import sys
import time

PERIOD = 0.2


def main() -> int:
    seconds = float(sys.argv[1])
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
        how = "real-time"
    except PermissionError:
        how = "normal priority (no right to real time)"
    late_ms = []
    due = time.monotonic() + PERIOD
    end = time.monotonic() + seconds
    while due < end:
        time.sleep(max(0.0, due - time.monotonic()))
        late_ms.append((time.monotonic() - due) * 1000)
        due += PERIOD
    late_ms.sort()
    pick = lambda p: late_ms[round(p * (len(late_ms) - 1))]
    print(f"a {how} thread sleeping {PERIOD * 1000:.0f} ms woke late over {len(late_ms)} ticks: "
          f"p50 {pick(0.5):.3f} ms, p99 {pick(0.99):.3f} ms, max {late_ms[-1]:.3f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
