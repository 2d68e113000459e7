// What the ride review needs besides the figures of ride-analysis.ts: which
// recordings to offer, their titles, the export links of a ride and the
// columns its charts draw. Pure.
import { links } from '../api/client';
import type { InterruptedRide, RecordingEntry, RideRowsDocument } from '../api/types';
import { MMP_DURATIONS, rowTime, type AnalysisRow, type SeriesPoint } from './ride-analysis';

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

/**
 * What became of the ride in progress the review showed (its CSV `file`)
 * once it is in progress no more: saved (and kept after a restart) it is in
 * the list; otherwise the review says what became of it, as the restart's
 * note does for a ride whose file could not be read.
 */
export function endedLiveRide(
  file: string,
  files: readonly RecordingEntry[],
  interrupted: readonly InterruptedRide[],
): { ride: string } | { told: string } {
  if (files.some((f) => f.name === file)) return { ride: file };
  const unreadable = interrupted.find((ride) => ride.csvFile === file)?.unreadableFile ?? null;
  if (unreadable !== null) {
    return { told: `程序重启前进行中的骑行无法读取：文件 ${unreadable} 仍保留在本机。` };
  }
  return { told: '刚才进行中的骑行已结束，没有保存。' };
}

const SESSION_NAME = /^session-(\d{4})-(\d\d)-(\d\d)_(\d\d)-(\d\d)-\d\d\./;

const two = (n: number) => String(n).padStart(2, '0');

/**
 * "2026-05-04 07:30": when riding began (the first row's local time, from
 * `startedMs`), else when the session was made (its file name) for a ride
 * without rows, else the name itself.
 */
export function rideTitle(name: string, startedMs?: number | null): string {
  if (typeof startedMs === 'number' && Number.isFinite(startedMs)) {
    const d = new Date(startedMs);
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  }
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

const emptyTrace = (): Trace => ({ time: [], power: [], heart: [], cadence: [], target: [] });

/**
 * Adds row `i` to the trace, `last` being the time of the last row drawn;
 * answers the time of the last row drawn after it.
 */
function addTraceRow(trace: Trace, rows: readonly AnalysisRow[], i: number, last: number): number {
  const t = rowTime(rows, i);
  if (t < last) return last; // a clock that went back cannot be drawn on a time axis
  if (t - last > GAP_S && last > -Infinity) push(trace, last + 1, null, null, null, null);
  if (t === last) return last;
  const row = rows[i];
  push(trace, t, num(row.w), num(row.hr), num(row.cad), num(row.targetW));
  return t;
}

/** Power, heart rate, cadence and target over the ride's seconds, broken where the recording paused. */
export function rideTrace(rows: readonly AnalysisRow[]): Trace {
  const trace = emptyTrace();
  let last = -Infinity;
  for (let i = 0; i < rows.length; i++) last = addTraceRow(trace, rows, i, last);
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

/** Points of `envelope` in each group, for `count` points in all. */
const groupSize = (count: number, limit: number) => Math.ceil((2 * count) / limit);

/**
 * Adds the groups of `envelope` from point `start` on to `outX` and `out`;
 * answers where the last group starts, among the points and in the output.
 */
function envelopeGroups(
  x: number[],
  curves: Column[],
  start: number,
  size: number,
  outX: number[],
  out: Column[],
): { from: number; outFrom: number } {
  const n = x.length;
  const isBreak = (i: number) => {
    for (const curve of curves) if (curve[i] !== null) return false;
    return true;
  };
  let last = { from: start, outFrom: outX.length };
  while (start < n) {
    last = { from: start, outFrom: outX.length };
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
  return last;
}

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
  if (x.length <= limit) return data;
  const outX: number[] = [];
  const out: Column[] = curves.map(() => []);
  envelopeGroups(x, curves, 0, groupSize(x.length, limit), outX, out);
  return [outX, ...out];
}

/**
 * `envelope` of columns that only grow at their end, as the curves of a ride
 * in progress do: the groups made earlier stay, and only the last one (which
 * new points may lengthen) and the points after it are grouped again. The
 * whole is grouped again when the group size changes or the columns are
 * others. Answers new arrays each time, so a chart takes them as new data.
 */
class GrowingEnvelope {
  private size = 0;
  private outX: number[] = [];
  private out: Column[] = [];
  private last = { from: 0, outFrom: 0 };

  /** `grown`: `data` holds the columns of the last call with points added at their end. */
  update(data: ChartColumns, limit: number, grown: boolean): ChartColumns {
    const [x, ...curves] = data;
    if (x.length <= limit) {
      this.size = 0;
      return data.map((column) => column.slice()) as ChartColumns;
    }
    const size = groupSize(x.length, limit);
    if (!grown || size !== this.size) {
      this.size = size;
      this.outX = [];
      this.out = curves.map(() => []);
      this.last = { from: 0, outFrom: 0 };
    }
    this.outX.length = this.last.outFrom;
    for (const column of this.out) column.length = this.last.outFrom;
    this.last = envelopeGroups(x, curves, this.last.from, size, this.outX, this.out);
    return [this.outX.slice(), ...this.out.map((column) => column.slice())];
  }
}

/** Whether `next` starts with the very entries of `last` (the same objects, not equal ones). */
function grewFrom<T>(next: readonly T[], last: readonly T[]): boolean {
  if (next.length < last.length) return false;
  for (let i = 0; i < last.length; i++) if (next[i] !== last[i]) return false;
  return true;
}

/**
 * The trace chart's columns (time, target, power, heart rate, cadence) in at
 * most about `limit` points, kept as a ride in progress grows: the rows read
 * by the last call are not read again while the new rows start with them
 * (the rows reader keeps their objects). Equal to `envelope` of `rideTrace`.
 */
export class TraceColumns {
  private rows: readonly AnalysisRow[] = [];
  private trace = emptyTrace();
  private last = -Infinity;
  private readonly curves = new GrowingEnvelope();

  columns(rows: readonly AnalysisRow[], limit: number): ChartColumns {
    const grown = grewFrom(rows, this.rows);
    if (!grown) {
      this.trace = emptyTrace();
      this.last = -Infinity;
      this.rows = [];
    }
    for (let i = this.rows.length; i < rows.length; i++) this.last = addTraceRow(this.trace, rows, i, this.last);
    this.rows = rows;
    const { time, target, power, heart, cadence } = this.trace;
    return this.curves.update([time, target, power, heart, cadence], limit, grown);
  }
}

/**
 * A series of points as a chart's x and y columns in at most about `limit`
 * points, kept as the series grows: the analysis of a ride in progress hands
 * over its W′ series with the points of the last call first.
 */
export class SeriesColumns {
  private points: readonly SeriesPoint[] = [];
  private x: number[] = [];
  private y: Column = [];
  private readonly curves = new GrowingEnvelope();

  columns(points: readonly SeriesPoint[], limit: number): ChartColumns {
    const grown = grewFrom(points, this.points);
    if (!grown) {
      this.points = [];
      this.x = [];
      this.y = [];
    }
    for (let i = this.points.length; i < points.length; i++) {
      this.x.push(points[i][0]);
      this.y.push(points[i][1]);
    }
    this.points = points;
    return this.curves.update([this.x, this.y], limit, grown);
  }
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
    for (let i = 0; i < x.length; i++) {
      const u = x[i];
      const v = y[i];
      // NaN is the only value unequal to itself; 0 and -0 draw the same.
      if (u !== v && (u === u || v === v)) return false;
    }
  }
  return true;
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
