// Reading the rows document of a four-hour ride (14 400 rows, 20 000 RR
// intervals, a Chinese route name) from its bytes: whole, as JSON.parse of the
// decoded text, and grown by 3 rows and 4 beats after the reader read it.
//   cd web && npx vitest bench --run bench/rows-reader.bench.ts
import { bench } from 'vitest';
import { RowsDocumentReader } from '../src/analysis/rows-reader';

const rows = Array.from({ length: 14_400 }, (_, i) => ({
  bl: 49,
  cad: 85 + (i % 11),
  hr: 120 + (i % 60),
  stage: null,
  t: i,
  targetW: null,
  tq: 20.5 + (i % 9),
  ts: 1_700_000_000_000 + i * 1000,
  w: 170 + ((i * 37) % 23),
}));
const rr = Array.from({ length: 20_000 }, (_, k) => Math.round(7200 + 250 * Math.sin(k / 7)) / 10);
const documentBytes = (rowCount: number, rrCount: number) =>
  new TextEncoder().encode(
    JSON.stringify({
      file: 'session-2026-03-01_06-00-00.csv',
      routeId: 'lake',
      routeName: '环湖一圈',
      rows: rows.slice(0, rowCount),
      rrIntervals: rr.slice(0, rrCount),
    }),
  ).buffer;

const whole = documentBytes(14_400, 20_000);
bench('JSON.parse of the decoded document', () => {
  JSON.parse(new TextDecoder().decode(whole));
});
bench('RowsDocumentReader, whole document', () => {
  new RowsDocumentReader().read(whole);
});

const fetches = Array.from({ length: 60 }, (_, i) => documentBytes(14_000 + 3 * (i + 1), 19_500 + 4 * (i + 1)));
const reader = new RowsDocumentReader();
reader.read(documentBytes(14_000, 19_500));
let fetch = 0;
bench(
  'RowsDocumentReader, grown by 3 rows and 4 beats',
  () => {
    reader.read(fetches[fetch++ % fetches.length]);
  },
  { iterations: fetches.length, time: 0, warmupIterations: 0, warmupTime: 0 },
);
