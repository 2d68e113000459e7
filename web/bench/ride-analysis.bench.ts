// analyzeRide on a four-hour ride: 14 400 rows and 20 000 RR intervals.
//   cd web && npx vitest bench --run
import { bench } from 'vitest';
import { analyzeRide, type AnalysisRow } from '../src/analysis/ride-analysis';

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

bench('analyzeRide, 4 h ride', () => {
  analyzeRide(rows, rr, { ftp: 250, weight: 72, maxHr: 188, restHr: 50 });
});
