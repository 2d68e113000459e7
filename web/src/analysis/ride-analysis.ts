// The figures of one ride's review, computed from the rows document of a
// recording, its RR intervals and the rider profile. Pure: no DOM, no fetch,
// so the same ride always gives the same figures.

export interface AnalysisRow {
  t?: number | null;
  ts?: number | null;
  w?: number | null;
  hr?: number | null;
  cad?: number | null;
  tq?: number | null;
  bl?: number | null;
  targetW?: number | null;
  stage?: string | null;
}

export interface AnalysisProfile {
  ftp?: number | null;
  weight?: number | null;
  maxHr?: number | null;
  restHr?: number | null;
}

export interface PowerProfile {
  cp?: number | null;
  wPrime?: number | null;
}

/** A chart point: seconds (or beats) and a value, null where the curve breaks. */
export type SeriesPoint = [number, number | null];

export interface RideInterval {
  label: string;
  startSec: number;
  durationS: number;
  targetW: number | null;
  avgPower: number | null;
  npPower: number | null;
  avgHr: number | null;
  avgCadence: number | null;
  ef: number | null;
  wBalDropPct: number;
}

export interface Quadrant {
  thresholdCadence: number;
  thresholdTorque: number;
  points: [number, number][];
  q1Pct: number;
  q2Pct: number;
  q3Pct: number;
  q4Pct: number;
  totalSamples: number;
}

export interface ZoneShare {
  key: string;
  label: string;
  range: string;
  seconds: number;
  pct: number;
}

export const MMP_DURATIONS: { label: string; seconds: number }[] = [
  { label: '1s', seconds: 1 },
  { label: '5s', seconds: 5 },
  { label: '15s', seconds: 15 },
  { label: '30s', seconds: 30 },
  { label: '1m', seconds: 60 },
  { label: '2m', seconds: 120 },
  { label: '3m', seconds: 180 },
  { label: '5m', seconds: 300 },
  { label: '10m', seconds: 600 },
  { label: '15m', seconds: 900 },
  { label: '20m', seconds: 1200 },
  { label: '60m', seconds: 3600 },
];

export interface RideAnalysis {
  durationS: number;
  avgPower: number | null;
  maxPower: number | null;
  npPower: number | null;
  ifFactor: number | null;
  tss: number | null;
  vi: number | null;
  wkgNp: number | null;
  workKj: number | null;
  workAboveFtpKj: number | null;
  kcal: number | null;
  avgHr: number | null;
  maxHr: number | null;
  ef: number | null;
  decouplingPct: number | null;
  trimp: number | null;
  rmssd: number | null;
  sdnn: number | null;
  sd1: number | null;
  sd2: number | null;
  poincare: [number, number][] | null;
  avgCadence: number | null;
  maxCadence: number | null;
  coastPct: number | null;
  avgTorque: number | null;
  avgBalanceLeft: number | null;
  wBalSeries: SeriesPoint[];
  wBalMinPct: number | null;
  matchesBurned: number;
  dfaSeries: [number, number][] | null;
  dfaAvg: number | null;
  estimatedVt1: { watts: number; hr: number } | null;
  /** False when the RR intervals are one value per row rather than every beat. */
  beatToBeat: boolean;
  intervals: RideInterval[];
  quadrant: Quadrant;
  mmp: Record<string, number | null>;
  powerZones: ZoneShare[];
  hrZones: ZoneShare[];
  cadenceZones: ZoneShare[];
  summaryNotes: string[];
}

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
// Math.round rounds halves toward positive infinity, negative values included.
const round = (x: number) => Math.round(x);
const to1 = (x: number) => Math.round(x * 10) / 10;
const to2 = (x: number) => Math.round(x * 100) / 100;
const sum = (xs: number[]) => xs.reduce((a, b) => a + b, 0);
const mean = (xs: number[]) => (xs.length ? sum(xs) / xs.length : null);
const roundOrNull = (x: number | null) => (x === null ? null : round(x));
const maxOf = (xs: number[]) => (xs.length ? xs.reduce((a, b) => Math.max(a, b)) : null);
const share = (count: number, total: number) => (total > 0 ? to1((count / total) * 100) : 0);

interface Constants {
  ftp: number;
  weight: number;
  maxHr: number;
  restHr: number;
  cp: number;
  wPrime: number;
}

function constants(profile: AnalysisProfile, power?: PowerProfile | null): Constants {
  const orDefault = (v: number | null | undefined, d: number) => (isNum(v) && v !== 0 ? v : d);
  const ftp = Math.max(60, orDefault(profile.ftp, 200));
  const maxHr = Math.max(130, orDefault(profile.maxHr, 190));
  const cp = power && isNum(power.cp) && power.cp >= 60 ? power.cp : round(ftp * 1.02);
  const wPrime = power && isNum(power.wPrime) && power.wPrime >= 4000 ? power.wPrime : 15000;
  return {
    ftp,
    weight: Math.max(35, orDefault(profile.weight, 70)),
    maxHr,
    restHr: Math.max(35, Math.min(maxHr - 30, orDefault(profile.restHr, 55))),
    cp,
    wPrime,
  };
}

/** Normalised power: the fourth-power mean of 30-value rolling means. */
export function normalizedPower(values: number[]): number | null {
  if (values.length < 30) return null;
  let window = 0;
  let fourth = 0;
  let count = 0;
  for (let i = 0; i < values.length; i++) {
    window += values[i];
    if (i >= 30) window -= values[i - 30];
    if (i >= 29) {
      const squared = (window / 30) * (window / 30);
      fourth += squared * squared;
      count++;
    }
  }
  return round((fourth / count) ** 0.25);
}

/** Seconds of each row from the first: by timestamp when both have one, else `t`, else the index. */
export function rowTimes(rows: AnalysisRow[]): number[] {
  const first = rows[0]?.ts;
  return rows.map((row, i) => {
    if (isNum(first) && isNum(row.ts)) return Math.max(0, round((row.ts - first) / 1000));
    if (isNum(row.t)) return row.t;
    return i;
  });
}

function torqueOf(row: AnalysisRow): number | null {
  if (isNum(row.tq)) return row.tq;
  if (isNum(row.w) && isNum(row.cad) && row.cad > 0) {
    const t = row.w / ((2 * Math.PI * row.cad) / 60);
    return Number.isFinite(t) ? t : null;
  }
  return null;
}

function decoupling(rows: AnalysisRow[]): number | null {
  const both = rows.filter((r) => isNum(r.w) && isNum(r.hr));
  if (both.length < 120) return null;
  const half = Math.floor(both.length / 2);
  const halfFigures = (part: AnalysisRow[]) => {
    const watts = part.map((r) => r.w as number);
    return { power: normalizedPower(watts) ?? (mean(watts) as number), hr: mean(part.map((r) => r.hr as number)) as number };
  };
  const a = halfFigures(both.slice(0, half));
  const b = halfFigures(both.slice(half));
  if (!(a.hr > 0 && b.hr > 0 && a.power > 0)) return null;
  const r1 = a.power / a.hr;
  const r2 = b.power / b.hr;
  return to1(((r1 - r2) / r1) * 100);
}

function trimpOf(hrs: number[], c: Constants): number | null {
  if (!hrs.length) return null;
  let total = 0;
  for (const hr of hrs) {
    const x = Math.min(1, Math.max(0, (hr - c.restHr) / (c.maxHr - c.restHr)));
    total += (1 / 60) * x * 0.64 * Math.exp(1.92 * x);
  }
  return to1(total);
}

interface WBalance {
  series: SeriesPoint[];
  rowPct: number[];
  minPct: number | null;
  matches: number;
}

function wBalance(rows: AnalysisRow[], times: number[], powerCount: number, c: Constants): WBalance {
  const { cp, wPrime } = c;
  let balance = wPrime;
  let minPct: number | null = powerCount >= 10 ? 100 : null;
  let matches = 0;
  let effortLevel: number | null = null;
  const series: SeriesPoint[] = [];
  const rowPct: number[] = [];
  const closeEffort = () => {
    if (effortLevel !== null && effortLevel - balance >= 0.1 * wPrime) matches++;
    effortLevel = null;
  };
  rows.forEach((row, i) => {
    if (i > 0 && times[i] - times[i - 1] > 15) {
      // An effort cut by a pause ends where the pause begins.
      closeEffort();
      const g = Math.min(600, times[i] - times[i - 1]);
      balance = wPrime - (wPrime - balance) * Math.exp((-cp * g) / wPrime);
      series.push([times[i - 1] + 1, null]);
    }
    const p = row.w;
    if (!isNum(p)) {
      rowPct.push(to1((balance / wPrime) * 100));
      series.push([times[i], null]);
      return;
    }
    if (p > cp) {
      balance = Math.max(0, balance - (p - cp));
      if (effortLevel === null) effortLevel = balance + (p - cp);
    } else {
      balance = Math.min(wPrime, balance + ((cp - p) * (wPrime - balance)) / wPrime);
      if (effortLevel !== null && p < 0.92 * cp) closeEffort();
    }
    const pct = to1((balance / wPrime) * 100);
    rowPct.push(pct);
    series.push([times[i], pct]);
    if (minPct !== null) minPct = Math.min(minPct, pct);
  });
  closeEffort();
  return { series, rowPct, minPct, matches };
}

interface Hrv {
  rmssd: number | null;
  sdnn: number | null;
  sd1: number | null;
  sd2: number | null;
  poincare: [number, number][] | null;
}

const NO_HRV: Hrv = { rmssd: null, sdnn: null, sd1: null, sd2: null, poincare: null };

const inRrRange = (rr: number) => isNum(rr) && rr >= 280 && rr <= 2000;

function populationVariance(xs: number[]): number {
  const m = sum(xs) / xs.length;
  return sum(xs.map((x) => (x - m) ** 2)) / xs.length;
}

function hrv(rrIntervals: number[]): Hrv {
  const rr = rrIntervals.filter(inRrRange);
  if (rr.length < 6) return NO_HRV;
  const sdnnRaw = Math.sqrt(populationVariance(rr));
  const diffs: number[] = [];
  for (let k = 1; k < rr.length; k++) {
    const d = rr[k] - rr[k - 1];
    if (Math.abs(d) / rr[k - 1] <= 0.25) diffs.push(d);
  }
  // Every counted pair is a Poincaré point; only every k-th of them is kept, so only those are made.
  const keepEvery = Math.max(1, Math.ceil(diffs.length / 500));
  const points: [number, number][] = [];
  for (let k = 1, counted = 0; k < rr.length; k++) {
    if (Math.abs(rr[k] - rr[k - 1]) / rr[k - 1] > 0.25) continue;
    if (counted++ % keepEvery === 0) points.push([round(rr[k - 1]), round(rr[k])]);
  }
  const result: Hrv = { ...NO_HRV, sdnn: to1(sdnnRaw), poincare: points };
  if (diffs.length >= 4) {
    const halfVar = populationVariance(diffs) / 2;
    result.rmssd = to1(Math.sqrt(mean(diffs.map((d) => d * d)) as number));
    result.sd1 = to1(Math.sqrt(halfVar));
    result.sd2 = to1(Math.sqrt(Math.max(0, 2 * sdnnRaw * sdnnRaw - halfVar)));
  }
  return result;
}

/** RR intervals without artefacts: in range and within 20 % of their local median. */
export function cleanRr(rrIntervals: number[]): number[] {
  const rr = rrIntervals.filter(inRrRange);
  if (rr.length < 6) return rr;
  // One small buffer for every neighbourhood: a ride has tens of thousands of beats.
  const hood = new Float64Array(5);
  return rr.filter((v, i) => {
    const from = Math.max(0, i - 2);
    const count = Math.min(rr.length, i + 3) - from;
    for (let k = 0; k < count; k++) {
      // Insertion sort of at most five values.
      const x = rr[from + k];
      let j = k;
      for (; j > 0 && hood[j - 1] > x; j--) hood[j] = hood[j - 1];
      hood[j] = x;
    }
    const median = hood[Math.floor(count / 2)];
    return Math.abs(v - median) <= 0.2 * median;
  });
}

function slope(xs: number[], ys: number[]): number {
  const mx = sum(xs) / xs.length;
  const my = sum(ys) / ys.length;
  let num = 0;
  let den = 0;
  for (let i = 0; i < xs.length; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return num / den;
}

const DFA_BOX_SIZES = [4, 5, 6, 8, 10, 12, 16];

/**
 * Short-term scaling exponent of one window of RR intervals (`intervals[from]`
 * up to but not including `intervals[to]`, the whole list by default), or null.
 */
export function alpha1(intervals: number[], from = 0, to = intervals.length): number | null {
  const length = to - from;
  let m = 0;
  for (let i = from; i < to; i++) m += intervals[i];
  m /= length;
  const integrated = new Float64Array(length);
  let acc = 0;
  for (let i = 0; i < length; i++) integrated[i] = acc += intervals[from + i] - m;
  const logN: number[] = [];
  const logF: number[] = [];
  for (const n of DFA_BOX_SIZES) {
    const boxes = Math.floor(length / n);
    if (boxes < 4) continue;
    // Positions 0 … n − 1 in every box: their mean and spread are fixed.
    const xMean = (n - 1) / 2;
    let xVar = 0;
    for (let i = 0; i < n; i++) xVar += (i - xMean) ** 2;
    let squared = 0;
    for (let b = 0; b < boxes; b++) {
      const at = b * n;
      let yMean = 0;
      for (let i = 0; i < n; i++) yMean += integrated[at + i];
      yMean /= n;
      let cov = 0;
      for (let i = 0; i < n; i++) cov += (i - xMean) * (integrated[at + i] - yMean);
      const k = cov / xVar;
      for (let i = 0; i < n; i++) squared += (integrated[at + i] - (yMean + k * (i - xMean))) ** 2;
    }
    const f = Math.sqrt(squared / (boxes * n));
    if (f > 0.000001) {
      logN.push(Math.log(n));
      logF.push(Math.log(f));
    }
  }
  if (logN.length < 4) return null;
  return to2(Math.min(1.5, Math.max(0.15, slope(logN, logF))));
}

interface Dfa {
  series: [number, number][];
  avg: number | null;
  vt1: { watts: number; hr: number } | null;
}

function dfa(rows: AnalysisRow[], rrIntervals: number[]): Dfa {
  const cleaned = cleanRr(rrIntervals);
  if (cleaned.length < 120) return { series: [], avg: null, vt1: null };
  const beatTimes: number[] = [];
  let acc = 0;
  for (const v of cleaned) beatTimes.push((acc += v / 1000));
  const total = acc;
  let rideLength: number;
  if (rows.length > 1) {
    const first = rows[0].ts;
    const last = rows[rows.length - 1].ts;
    rideLength = isNum(first) && isNum(last) ? Math.max(1, round((last - first) / 1000)) : Math.max(1, rows.length);
  } else {
    rideLength = Math.max(1, total);
  }
  const scale = total > 0 ? Math.min(1.15, rideLength / total) : 1;

  const series: [number, number][] = [];
  const samples: AnalysisRow[] = [];
  let from = 0;
  for (let end = 120; end <= total; end += 15) {
    while (from < beatTimes.length && beatTimes[from] < end - 120) from++;
    let to = from;
    while (to < beatTimes.length && beatTimes[to] <= end) to++;
    if (to - from < 64) continue;
    const a = alpha1(cleaned, from, to);
    if (a === null) continue;
    const at = round((end - 60) * scale);
    series.push([at, a]);
    if (a >= 0.68 && a <= 0.82 && rows.length) {
      const index = Math.min(rows.length - 1, Math.max(0, round((at / rideLength) * rows.length)));
      const row = rows[index];
      if (isNum(row.w) && row.w >= 50 && isNum(row.hr) && row.hr >= 80) samples.push(row);
    }
  }
  const avg = series.length ? to2(sum(series.map(([, a]) => a)) / series.length) : null;
  const vt1 =
    samples.length >= 3
      ? { watts: round(mean(samples.map((r) => r.w as number)) as number), hr: round(mean(samples.map((r) => r.hr as number)) as number) }
      : null;
  return { series, avg, vt1 };
}

function quadrantOf(rows: AnalysisRow[], ftp: number): Quadrant {
  const thresholdCadence = 85;
  const thresholdTorque = to1(ftp / ((2 * Math.PI * 85) / 60));
  const quadrantTorque = (row: AnalysisRow): number | null => {
    if (!(isNum(row.cad) && row.cad > 0 && isNum(row.w) && row.w > 0)) return null;
    const torque = isNum(row.tq) ? row.tq : row.w / ((2 * Math.PI * row.cad) / 60);
    return Number.isFinite(torque) && torque > 0 && torque <= 120 ? torque : null;
  };
  const counts = [0, 0, 0, 0];
  for (const row of rows) {
    const torque = quadrantTorque(row);
    if (torque === null) continue;
    const high = to1(torque) >= thresholdTorque;
    counts[round(row.cad as number) >= thresholdCadence ? (high ? 0 : 3) : high ? 1 : 2]++;
  }
  const n = counts[0] + counts[1] + counts[2] + counts[3];
  // Only every k-th point is drawn, so only those are made.
  const keepEvery = Math.max(1, Math.ceil(n / 420));
  const points: [number, number][] = [];
  let counted = 0;
  for (const row of rows) {
    const torque = quadrantTorque(row);
    if (torque !== null && counted++ % keepEvery === 0) points.push([round(row.cad as number), to1(torque)]);
  }
  return {
    thresholdCadence,
    thresholdTorque,
    points,
    q1Pct: share(counts[0], n),
    q2Pct: share(counts[1], n),
    q3Pct: share(counts[2], n),
    q4Pct: share(counts[3], n),
    totalSamples: n,
  };
}

function segmentSummary(
  rows: AnalysisRow[],
  times: number[],
  rowPct: number[],
  start: number,
  end: number,
  label: string,
): RideInterval | null {
  if (end - start + 1 < 15) return null;
  const part = rows.slice(start, end + 1);
  const watts = part.map((r) => r.w).filter(isNum);
  const avgPower = roundOrNull(mean(watts));
  const npPower = normalizedPower(watts) ?? avgPower;
  const avgHr = roundOrNull(mean(part.map((r) => r.hr).filter(isNum)));
  const lowest = rowPct.slice(start, end + 1).reduce((a, b) => Math.min(a, b));
  return {
    label,
    startSec: times[start],
    durationS: end - start + 1,
    targetW: roundOrNull(mean(part.map((r) => r.targetW).filter(isNum))),
    avgPower,
    npPower,
    avgHr,
    avgCadence: roundOrNull(mean(part.map((r) => r.cad).filter((c): c is number => isNum(c) && c > 0))),
    ef: npPower !== null && avgHr !== null && avgHr > 0 ? to2(npPower / avgHr) : null,
    wBalDropPct: Math.max(0, to1(rowPct[start] - lowest)),
  };
}

type Span = [number, number];

function stageSpans(rows: AnalysisRow[]): { span: Span; name: string }[] {
  const spans: { span: Span; name: string }[] = [];
  rows.forEach((row, i) => {
    const name = typeof row.stage === 'string' ? row.stage.trim() : '';
    if (!name) return;
    const last = spans[spans.length - 1];
    if (last && last.name === name && last.span[1] === i - 1) last.span[1] = i;
    else spans.push({ span: [i, i], name });
  });
  return spans;
}

/** Efforts from a 30-row rolling mean of power crossing 0.78 FTP. */
export function effortSpans(rows: AnalysisRow[], ftp: number): Span[] {
  const startLevel = 0.78 * ftp;
  const endLevel = 0.88 * startLevel;
  const found: Span[] = [];
  let window = 0;
  let start: number | null = null;
  rows.forEach((row, i) => {
    window += isNum(row.w) ? row.w : 0;
    if (i >= 30) window -= isNum(rows[i - 30].w) ? (rows[i - 30].w as number) : 0;
    const rolling = window / Math.min(30, i + 1);
    if (start === null) {
      if (rolling >= startLevel) start = i;
    } else if (rolling < endLevel) {
      found.push([start, i - 1]);
      start = null;
    }
  });
  if (start !== null) found.push([start, rows.length - 1]);
  const merged: Span[] = [];
  for (const span of found) {
    const last = merged[merged.length - 1];
    if (last && span[0] - last[1] - 1 <= 20) last[1] = span[1];
    else merged.push([span[0], span[1]]);
  }
  return merged.filter(([s, e]) => e - s + 1 >= 60);
}

function intervalsOf(rows: AnalysisRow[], times: number[], rowPct: number[], ftp: number): RideInterval[] {
  if (rows.length < 30) return [];
  const summarise = (span: Span, label: string) => segmentSummary(rows, times, rowPct, span[0], span[1], label);
  const present = (xs: (RideInterval | null)[]) => xs.filter((x): x is RideInterval => x !== null);

  const stages = present(stageSpans(rows).map(({ span, name }) => summarise(span, name)));
  if (stages.length >= 2) return stages.slice(0, 18);

  const efforts = present(effortSpans(rows, ftp).map((span, i) => summarise(span, `发力段 #${i + 1}`)));
  if (efforts.length >= 2) return efforts.slice(0, 12);

  if (rows.length < 360) return [];
  const parts = rows.length >= 1800 ? 4 : 3;
  const size = Math.floor(rows.length / parts);
  const result: (RideInterval | null)[] = [];
  for (let p = 0; p < parts; p++) {
    const end = p === parts - 1 ? rows.length - 1 : (p + 1) * size - 1;
    result.push(summarise([p * size, end], `第 ${p + 1}/${parts} 段`));
  }
  return present(result);
}

/** Best mean power per duration, over power values only (gaps are skipped). */
export function bestMeanPowers(watts: number[]): Record<string, number | null> {
  const prefix = [0];
  for (const w of watts) prefix.push(prefix[prefix.length - 1] + w);
  const result: Record<string, number | null> = {};
  for (const { label, seconds } of MMP_DURATIONS) {
    if (watts.length < seconds) {
      result[label] = null;
      continue;
    }
    let best = -Infinity;
    for (let i = seconds; i < prefix.length; i++) best = Math.max(best, prefix[i] - prefix[i - seconds]);
    result[label] = round(best / seconds);
  }
  return result;
}

interface ZoneDef {
  key: string;
  label: string;
  /** Lower bound in percent of the reference, included. */
  fromPct: number;
}

const POWER_ZONES: ZoneDef[] = [
  { key: 'Z1', label: '积极恢复', fromPct: 0 },
  { key: 'Z2', label: '有氧耐力', fromPct: 55 },
  { key: 'Z3', label: '节奏巡航', fromPct: 75 },
  { key: 'Z4', label: '乳酸阈值', fromPct: 90 },
  { key: 'Z5', label: '最大摄氧', fromPct: 105 },
  { key: 'Z6', label: '无氧容量', fromPct: 120 },
  { key: 'Z7', label: '神经肌肉', fromPct: 150 },
];

const HR_ZONES: ZoneDef[] = [
  { key: 'Z1', label: '恢复', fromPct: 0 },
  { key: 'Z2', label: '有氧基础', fromPct: 60 },
  { key: 'Z3', label: '有氧强化', fromPct: 70 },
  { key: 'Z4', label: '乳酸阈值', fromPct: 80 },
  { key: 'Z5', label: '极限冲刺', fromPct: 90 },
];

// Comparing 100·value with pct·reference keeps the bounds exact: 110 W at FTP 200 is Z2.
function relativeZones(values: number[], zones: ZoneDef[], reference: number, unit: string): ZoneShare[] {
  const counts = zones.map(() => 0);
  for (const v of values) {
    let z = 0;
    while (z + 1 < zones.length && 100 * v >= zones[z + 1].fromPct * reference) z++;
    counts[z]++;
  }
  const bound = (pct: number) => round((pct * reference) / 100);
  return zones.map((zone, i) => {
    const next = zones[i + 1];
    const range =
      i === 0
        ? `< ${bound(next.fromPct)} ${unit}`
        : next
          ? `${bound(zone.fromPct)}–${bound(next.fromPct)} ${unit}`
          : `≥ ${bound(zone.fromPct)} ${unit}`;
    return { key: zone.key, label: zone.label, range, seconds: counts[i], pct: share(counts[i], values.length) };
  });
}

const CADENCE_ZONES: { key: string; label: string; range: string; below: number }[] = [
  { key: 'C0', label: '滑行 / 0', range: '0 rpm', below: 1 },
  { key: 'C1', label: '低踏频', range: '1–69 rpm', below: 70 },
  { key: 'C2', label: '中低频', range: '70–79 rpm', below: 80 },
  { key: 'C3', label: '舒适巡航', range: '80–89 rpm', below: 90 },
  { key: 'C4', label: '高踏频', range: '90–99 rpm', below: 100 },
  { key: 'C5', label: '拉扯高频', range: '≥ 100 rpm', below: Infinity },
];

function cadenceZones(cadences: number[]): ZoneShare[] {
  const counts = CADENCE_ZONES.map(() => 0);
  for (const c of cadences) {
    // A cadence is coasting only at exactly 0; anything above rides in C1 or higher.
    const z = c <= 0 ? 0 : Math.max(1, CADENCE_ZONES.findIndex((zone) => c < zone.below));
    counts[z]++;
  }
  return CADENCE_ZONES.map((zone, i) => ({
    key: zone.key,
    label: zone.label,
    range: zone.range,
    seconds: counts[i],
    pct: share(counts[i], cadences.length),
  }));
}

function summaryNotes(a: RideAnalysis): string[] {
  const notes: string[] = [];
  if (a.decouplingPct !== null) {
    const d = a.decouplingPct;
    notes.push(`有氧脱钩 ${d > 0 ? '+' : ''}${d}%（${Math.abs(d) < 5 ? '稳固' : '存在心率漂移'}）`);
  }
  if (a.wBalMinPct !== null) {
    const burned = a.matchesBurned >= 1 ? ` · 消耗 ${a.matchesBurned} 次高功突击` : '';
    notes.push(`无氧储备最低 ${a.wBalMinPct}%${burned}`);
  }
  if (a.estimatedVt1) notes.push(`DFA-α1 估算有氧阈值 ${a.estimatedVt1.watts} W / ${a.estimatedVt1.hr} bpm`);
  if (a.tss !== null && a.tss >= 10) notes.push(`参考恢复 ${Math.min(48, Math.max(4, round(a.tss * 0.28)))} 小时`);
  return notes;
}

/**
 * Whether the RR intervals are every beat. A ride without its raw log carries
 * one RR value per row instead, a subsample that would make HRV meaningless.
 */
export function isBeatToBeat(rows: AnalysisRow[], rrIntervals: number[]): boolean {
  const rrSeconds = sum(rrIntervals.filter(isNum).filter((v) => v > 0)) / 1000;
  const hrSeconds = rows.filter((r) => isNum(r.hr)).length;
  return rrSeconds >= hrSeconds / 2;
}

export function analyzeRide(
  rows: AnalysisRow[],
  rrIntervals: number[],
  profile: AnalysisProfile,
  powerProfile?: PowerProfile | null,
): RideAnalysis {
  const c = constants(profile, powerProfile);
  const times = rowTimes(rows);
  const watts = rows.map((r) => r.w).filter(isNum);
  const hrs = rows.map((r) => r.hr).filter(isNum);
  const cadences = rows.map((r) => r.cad).filter(isNum);
  const positiveCadences = cadences.filter((x) => x > 0);
  const torques = rows.map(torqueOf).filter(isNum);
  const balances = rows.map((r) => r.bl).filter(isNum);

  const avgPower = roundOrNull(mean(watts));
  const np = normalizedPower(watts);
  const ifFactor = np === null ? null : to2(np / c.ftp);
  const avgHr = roundOrNull(mean(hrs));
  const workKj = watts.length ? to1(sum(watts.map((w) => Math.max(0, w))) / 1000) : null;
  const meanOrNull1 = (xs: number[]) => (xs.length ? to1(sum(xs) / xs.length) : null);

  const beatToBeat = isBeatToBeat(rows, rrIntervals);
  const variability = beatToBeat ? hrv(rrIntervals) : NO_HRV;
  const dfaResult = beatToBeat ? dfa(rows, rrIntervals) : null;
  const wBal = wBalance(rows, times, watts.length, c);

  const analysis: RideAnalysis = {
    durationS: rows.length,
    avgPower,
    maxPower: maxOf(watts),
    npPower: np,
    ifFactor,
    tss: np === null || ifFactor === null ? null : to1(((watts.length * np * ifFactor) / (c.ftp * 3600)) * 100),
    vi: np !== null && avgPower !== null && avgPower > 0 ? to2(np / avgPower) : null,
    wkgNp: np === null ? null : to2(np / c.weight),
    workKj,
    workAboveFtpKj: watts.length ? to1(sum(watts.filter((w) => w > c.ftp).map((w) => w - c.ftp)) / 1000) : null,
    kcal: workKj === null ? null : round(workKj),
    avgHr,
    maxHr: maxOf(hrs),
    ef: np !== null && avgHr !== null && avgHr > 0 ? to2(np / avgHr) : null,
    decouplingPct: decoupling(rows),
    trimp: trimpOf(hrs, c),
    ...variability,
    avgCadence: roundOrNull(mean(positiveCadences)),
    maxCadence: maxOf(cadences),
    coastPct: cadences.length ? share(cadences.filter((x) => x === 0).length, cadences.length) : null,
    avgTorque: meanOrNull1(torques),
    avgBalanceLeft: meanOrNull1(balances),
    wBalSeries: wBal.series,
    wBalMinPct: wBal.minPct,
    matchesBurned: wBal.matches,
    dfaSeries: dfaResult ? dfaResult.series : null,
    dfaAvg: dfaResult ? dfaResult.avg : null,
    estimatedVt1: dfaResult ? dfaResult.vt1 : null,
    beatToBeat,
    intervals: intervalsOf(rows, times, wBal.rowPct, c.ftp),
    quadrant: quadrantOf(rows, c.ftp),
    mmp: bestMeanPowers(watts),
    powerZones: relativeZones(watts, POWER_ZONES, c.ftp, 'W'),
    hrZones: relativeZones(hrs, HR_ZONES, c.maxHr, 'bpm'),
    cadenceZones: cadenceZones(cadences),
    summaryNotes: [],
  };
  analysis.summaryNotes = summaryNotes(analysis);
  return analysis;
}
