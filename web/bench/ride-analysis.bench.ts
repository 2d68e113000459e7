// analyzeRide on a four-hour ride: 14 400 rows and 20 000 RR intervals, from
// scratch and, as for a ride in progress fetched again, after it grew by 3 rows
// and 4 beats (goal for both: ≤ 100 ms; the grown ride should take a few).
//   cd web && npx vitest bench --run
import { bench } from 'vitest';
import { analyzeRide, RideAnalyzer, type AnalysisRow } from '../src/analysis/ride-analysis';

const rows: AnalysisRow[] = Array.from({ length: 14_400 }, (_, i) => {
  const hard = Math.floor(i / 300) % 4 === 3;
  return {
    t: i,
    ts: 1_700_000_000_000 + i * 1000,
    w: (hard ? 300 : 170) + ((i * 37) % 23),
    hr: 120 + (i % 600) / 20,
    cad: i % 97 === 0 ? 0 : 85 + (i % 11),
    bl: 49 + (i % 3),
    targetW: hard ? 300 : 170,
  };
});
const rr = Array.from({ length: 20_000 }, (_, k) => 720 + 25 * Math.sin(k / 7) + ((k * 7919) % 41));
const profile = { ftp: 250, weight: 72, maxHr: 188, restHr: 50 };

bench('analyzeRide, 4 h ride', () => {
  analyzeRide(rows, rr, profile);
});

// Each fetch of the ride in progress parses new row objects; they are made before the timing starts.
const fetches = Array.from({ length: 60 }, (_, i) => ({
  rows: rows.slice(0, 14_000 + 3 * (i + 1)).map((row) => ({ ...row })),
  rr: rr.slice(0, 19_500 + 4 * (i + 1)),
}));
const analyzer = new RideAnalyzer(profile);
analyzer.analyze(rows.slice(0, 14_000), rr.slice(0, 19_500));
let fetch = 0;

bench(
  'RideAnalyzer, 4 h ride grown by 3 rows and 4 beats',
  () => {
    const next = fetches[fetch++ % fetches.length];
    analyzer.analyze(next.rows, next.rr);
  },
  { iterations: fetches.length, time: 0, warmupIterations: 0, warmupTime: 0 },
);
