#!/usr/bin/env python3
"""Writes the raw log of SECONDS seconds of a heart-rate strap as the recorder
writes it: one notification a second holding the RR intervals of the beats
of that second, for the rides of make_ride.py (same clock). The beat-to-beat
variation drifts from anticorrelated to strongly correlated and back every
20 minutes, so that the review finds DFA-a1 crossing its VT1 band all along
the ride and its figures depend on every part of it. With INTERVALS_A_LINE,
every notification carries that many intervals instead: a crafted log that
no strap writes.

    make_heart_log.py PATH SECONDS [START_UNIX_MS] [INTERVALS_A_LINE]
"""
import math
import random
import sys
import time


def main():
    path, seconds = sys.argv[1], int(sys.argv[2])
    start = int(sys.argv[3]) if len(sys.argv) > 3 else 1764576000000
    crafted = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    rng = random.Random(7)
    noise, beat_at = 0.0, 0.0
    with open(path, "w", encoding="utf-8", newline="") as out:
        for i in range(seconds):
            hr = 130 + i % 20  # the notification's, as make_ride.py's rows
            mean_ms = 60000 / (140 + 10 * math.sin(2 * math.pi * i / 3600))
            phi = 0.3 + 0.6 * math.sin(2 * math.pi * i / 1200)  # correlation of successive beats
            rr = [300] * crafted
            while not crafted and beat_at < i + 1:
                noise = phi * noise + rng.gauss(0, 12)
                ms = round(mean_ms + noise, 2)
                rr.append(ms)
                beat_at += ms / 1000
            t = start + i * 1000
            iso = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t // 1000)) + ".000Z"
            decoded = '{"bpm":%d,"contact":true,"energy":null,"flags":16,"rmssd":31.2,"rr":[%s]}' % (
                hr, ",".join(repr(v) for v in rr))
            out.write('{"characteristic":"2a37","decoded":%s,"iso":"%s","rawHex":"10%02X","sensor":"heart_rate",'
                      '"service":"180d","ts":%d}\n' % (decoded, iso, hr, t))


if __name__ == "__main__":
    main()
