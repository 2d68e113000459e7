// What the ride review needs besides the figures of ride-analysis.ts: which
// recordings to offer, their titles, the export links of a ride and the
// columns its charts draw. Pure.
import { links } from '../api/client';
import type { RecordingEntry, RideRow, RideRowsDocument } from '../api/types';
import { MMP_DURATIONS, rowTimes, type SeriesPoint } from './ride-analysis';

/** The `file` value that names the ride in progress. */
export const LIVE = 'live';

/** Gaps longer than this break the curves, as the W′ balance does. */
const GAP_S = 15;

/** The rides to offer: CSV recordings only, newest first (equal times: the larger name first). */
export function savedRides(files: RecordingEntry[]): RecordingEntry[] {
  return files
    .filter((f) => f.ext === 'csv')
    .sort((a, b) => b.mtimeMs - a.mtimeMs || (a.name < b.name ? 1 : a.name > b.name ? -1 : 0));
}

const SESSION_NAME = /^session-(\d{4})-(\d\d)-(\d\d)_(\d\d)-(\d\d)-\d\d\./;

/** "2026-05-04 07:30" for a session's file, the name itself for anything else. */
export function rideTitle(name: string): string {
  const m = SESSION_NAME.exec(name);
  return m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}` : name;
}

export interface ExportLink {
  label: string;
  href: string;
}

/**
 * The GPX, FIT, CSV and JSONL downloads of a ride. `file` is what the ride was
 * opened as ("live" or its CSV name), `csvName` the session's CSV file; the
 * raw log is offered only when it exists.
 */
export function exportLinks(file: string, csvName: string, hasJsonl: boolean): ExportLink[] {
  const list = [
    { label: 'GPX', href: links.gpx(file) },
    { label: 'FIT', href: links.fit(file) },
    { label: 'CSV', href: links.download(csvName) },
  ];
  if (hasJsonl) list.push({ label: 'JSONL', href: links.download(jsonlName(csvName)) });
  return list;
}

/** Whether a fetched rows document holds what the shown one does: a recording only ever grows. */
export function sameRide(shown: RideRowsDocument | null, fetched: RideRowsDocument): boolean {
  if (!shown || shown.file !== fetched.file) return false;
  const a = shown.rows;
  const b = fetched.rows;
  return (
    a.length === b.length &&
    shown.rrIntervals.length === fetched.rrIntervals.length &&
    (a.length === 0 || (a[a.length - 1].ts === b[b.length - 1].ts && a[a.length - 1].t === b[b.length - 1].t))
  );
}

export const jsonlName = (csvName: string) => csvName.replace(/\.csv$/, '.jsonl');

type Column = (number | null)[];

export interface Trace {
  time: number[];
  power: Column;
  heart: Column;
  cadence: Column;
  target: Column;
}

const num = (v: number | null | undefined) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** Power, heart rate, cadence and target over the ride's seconds, broken where the recording paused. */
export function rideTrace(rows: RideRow[]): Trace {
  const times = rowTimes(rows);
  const trace: Trace = { time: [], power: [], heart: [], cadence: [], target: [] };
  let last = -Infinity;
  rows.forEach((row, i) => {
    const t = times[i];
    if (t < last) return; // a clock that went back cannot be drawn on a time axis
    if (t - last > GAP_S && last > -Infinity) push(trace, last + 1, null, null, null, null);
    if (t === last) return;
    push(trace, t, num(row.w), num(row.hr), num(row.cad), num(row.targetW));
    last = t;
  });
  return trace;
}

function push(trace: Trace, t: number, w: number | null, hr: number | null, cad: number | null, target: number | null) {
  trace.time.push(t);
  trace.power.push(w);
  trace.heart.push(hr);
  trace.cadence.push(cad);
  trace.target.push(target);
}

/** The columns of a chart: x first, then one curve each. */
export type ChartColumns = [number[], ...Column[]];

/**
 * The same curves in at most about `limit` points: a chart cannot show more
 * points than it has pixels, and drawing a four-hour ride second by second at
 * every refresh of a ride in progress costs more than the rest of the review.
 * Consecutive points are taken in groups; each group gives two points, its
 * first and last x, with each curve's lowest and highest value in the order
 * they came, so peaks stay visible. A point where every curve is null (a break)
 * is kept as it is, and no group reaches across one.
 */
export function envelope(data: ChartColumns, limit: number): ChartColumns {
  const [x, ...curves] = data;
  const n = x.length;
  if (n <= limit) return data;
  const size = Math.ceil((2 * n) / limit);
  const outX: number[] = [];
  const out: Column[] = curves.map(() => []);
  const isBreak = (i: number) => {
    for (const curve of curves) if (curve[i] !== null) return false;
    return true;
  };
  for (let start = 0; start < n; ) {
    let end = start + 1;
    if (!isBreak(start)) while (end < n && end - start < size && !isBreak(end)) end++;
    if (end - start === 1) {
      outX.push(x[start]);
      for (let c = 0; c < curves.length; c++) out[c].push(curves[c][start]);
    } else {
      outX.push(x[start], x[end - 1]);
      for (let c = 0; c < curves.length; c++) {
        const curve = curves[c];
        let low = -1;
        let high = -1;
        for (let i = start; i < end; i++) {
          const v = curve[i];
          if (v === null) continue;
          if (low < 0 || v < (curve[low] as number)) low = i;
          if (high < 0 || v > (curve[high] as number)) high = i;
        }
        const [first, second] = low <= high ? [low, high] : [high, low];
        out[c].push(first < 0 ? null : curve[first], second < 0 ? null : curve[second]);
      }
    }
    start = end;
  }
  return [outX, ...out];
}

type Values = ArrayLike<number | null | undefined>;

/** Whether two charts' columns hold the same values: a refresh that changed nothing need not be drawn. */
export function sameColumns(a: readonly Values[], b: readonly Values[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let c = 0; c < a.length; c++) {
    const x = a[c];
    const y = b[c];
    if (x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (!Object.is(x[i], y[i])) return false;
  }
  return true;
}

/** A list of points as the x and y columns a chart takes. */
export function columns(points: SeriesPoint[]): [number[], Column] {
  return [points.map((p) => p[0]), points.map((p) => p[1])];
}

/** The best mean powers that exist, by duration in seconds. */
export function mmpColumns(mmp: Record<string, number | null>): [number[], number[]] {
  const known = MMP_DURATIONS.filter((d) => mmp[d.label] !== null && mmp[d.label] !== undefined);
  return [known.map((d) => d.seconds), known.map((d) => mmp[d.label] as number)];
}

/** "--" for a value that could not be computed. */
export function shown(value: number | null | undefined, digits?: number): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '--';
  return digits === undefined ? String(value) : value.toFixed(digits);
}
