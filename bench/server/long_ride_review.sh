#!/usr/bin/env bash
# The review of a long saved ride: its rows document (`/api/recordings/data`),
# which carries every RR interval of the ride's raw log. A session CSV of ROWS
# one-second rows (make_ride.py, default 24 000: 56 000 beats) and a raw log of
# LOG_SECONDS seconds of a heart-rate strap (make_heart_log.py, default ROWS).
# Prints the document's time, size and intervals, and the server's peak
# resident memory before and after it; with FIGURES=1 also the review's
# figures (SDNN, RMSSD, DFA-a1, VT1) as the page computes them from that
# document (web/src/analysis/ride-analysis.ts, bundled with rolldown; a
# profile of FTP 250 W, 72 kg, heart rate 50-188). Goal: the document's peak
# stays within a few MB of the start's, however long the log (up to the
# 1 GiB bound of a ride file: LOG_SECONDS=4600000 writes about 1 GB), and a
# log no strap writes (LINE_INTERVALS=13000: that many intervals in every
# line) gives no more than five intervals a recorded second.
#   bench/server/long_ride_review.sh
#   FIGURES=1 TORVI=../other/build/torvi bench/server/long_ride_review.sh
#   ROWS=3600 LOG_SECONDS=4600000 bench/server/long_ride_review.sh
#   LOG_SECONDS=4000 LINE_INTERVALS=13000 bench/server/long_ride_review.sh
# Environment: TORVI (the program, default build/torvi), ROWS, LOG_SECONDS,
# LINE_INTERVALS, FIGURES, SERVER_CORES (default 0,1).
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=${ROWS:-24000}
log_seconds=${LOG_SECONDS:-$rows}
source bench/server/bench_server.sh
python3 bench/server/make_ride.py "$work/data/$session.csv" "$rows"
python3 bench/server/make_heart_log.py "$work/data/$session.jsonl" "$log_seconds" 1764576000000 "${LINE_INTERVALS:-0}"
echo "CSV $(du -m --apparent-size "$work/data/$session.csv" | cut -f1) MB, $rows rows;" \
  "raw log $(du -m --apparent-size "$work/data/$session.jsonl" | cut -f1) MB, $log_seconds seconds"

start_server
echo "peak resident before the review: $(peak_mb) MB"
start=$(date +%s%N)
curl -fs --max-time 600 -o "$work/document.json" "$base/api/recordings/data?file=$session.csv"
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
intervals=$(python3 -c '
import sys
text = open(sys.argv[1], "rb").read()
rr = text[text.rindex(b"\"rrIntervals\":[") + 15:-2]
print(rr.count(b",") + 1 if rr else 0)' "$work/document.json")
echo "document: $elapsed_ms ms, $(du -m --apparent-size "$work/document.json" | cut -f1) MB, $intervals RR intervals"
echo "peak resident after the review: $(peak_mb) MB"
echo "document sha256: $(sha256sum "$work/document.json" | cut -c1-16)"

if [[ ${FIGURES:-0} == 1 ]]; then
  (cd web && npx rolldown src/analysis/ride-analysis.ts --format esm --platform node --file "$work/analysis.mjs" >/dev/null)
  node --input-type=module -e '
    const { analyzeRide } = await import(process.argv[1]);
    const doc = JSON.parse((await import("node:fs")).readFileSync(process.argv[2], "utf8"));
    const a = analyzeRide(doc.rows, doc.rrIntervals, { ftp: 250, weight: 72, maxHr: 188, restHr: 50 });
    const vt1 = a.estimatedVt1 ? `${a.estimatedVt1.watts} W at ${a.estimatedVt1.hr} bpm` : "none";
    console.log(`review: RR data ${a.rrData}, SDNN ${a.sdnn} ms, RMSSD ${a.rmssd} ms, DFA-a1 mean ${a.dfaAvg}, VT1 ${vt1}`);
  ' "$work/analysis.mjs" "$work/document.json"
fi
