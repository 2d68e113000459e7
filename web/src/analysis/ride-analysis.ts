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
  /** The latest RR interval at that second (ms), present while the strap sends RR. */
  rr?: number | null;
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

/** HRV and DFA-α1 are computed from beat-to-beat RR intervals only. */
export type RrData = 'beats' | 'perRow' | 'none';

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
  /** Whether the RR intervals are every beat, one value per row, or none at all. */
  rrData: RrData;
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
const roundOrNull = (x: number | null) => (x === null ? null : round(x));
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

/** A running sum, count and largest value; sums add in list order, as a one-pass sum over the list would. */
class Tally {
  count = 0;
  sum = 0;
  max: number | null = null;

  add(v: number) {
    this.count++;
    this.sum += v;
    this.max = this.max === null ? v : Math.max(this.max, v);
  }

  mean(): number | null {
    return this.count ? this.sum / this.count : null;
  }
}

/** Values (one a second) in the moving mean of normalised power. */
const NP_WINDOW = 30;

/** The fourth power of a window's mean, from the window's sum: what normalised power averages. */
function windowFourthPower(windowSum: number): number {
  const squared = (windowSum / NP_WINDOW) * (windowSum / NP_WINDOW);
  return squared * squared;
}

/** Normalised power, whole watts, from the sum of `windows` windows' fourth powers. */
function npOfFourthPowers(fourthSum: number, windows: number): number {
  return round((fourthSum / windows) ** 0.25);
}

/** Normalised power fed one value at a time: the fourth-power mean of 30-value rolling means. */
class RollingNp {
  private window = 0;
  private fourth = 0;
  private count = 0;

  /** Takes `values[at]`, the `index`-th value of the run; `values[at − 30]` leaves the window. */
  push(values: number[], at: number, index: number) {
    this.window += values[at];
    if (index >= NP_WINDOW) this.window -= values[at - NP_WINDOW];
    if (index >= NP_WINDOW - 1) {
      this.fourth += windowFourthPower(this.window);
      this.count++;
    }
  }

  /** Null below 30 values. */
  value(): number | null {
    return this.count ? npOfFourthPowers(this.fourth, this.count) : null;
  }
}

/** Normalised power of `values[from]` up to but not including `values[to]`. */
function normalizedPower(values: number[], from: number, to: number): number | null {
  const np = new RollingNp();
  for (let i = from; i < to; i++) np.push(values, i, i - from);
  return np.value();
}

/** Seconds of row `i` from the first: by timestamp when both have one, else `t`, else the index. */
export function rowTime(rows: readonly AnalysisRow[], i: number): number {
  const first = rows[0].ts;
  const row = rows[i];
  if (isNum(first) && isNum(row.ts)) return Math.max(0, round((row.ts - first) / 1000));
  if (isNum(row.t)) return row.t;
  return i;
}

function torqueOf(row: AnalysisRow): number | null {
  if (isNum(row.tq)) return row.tq;
  if (isNum(row.w) && isNum(row.cad) && row.cad > 0) {
    const t = row.w / ((2 * Math.PI * row.cad) / 60);
    return Number.isFinite(t) ? t : null;
  }
  return null;
}

/**
 * Power per heartbeat of the first half of the rows with both against the
 * second, in percent of the first, kept as such rows come. The halves' border
 * moves as the ride grows, so running sums are kept (heart rate, and the
 * fourth powers of the 30-value rolling power means) from which each half is
 * read in constant time: a 30-value window inside a half is the same window
 * in the whole list.
 */
class DecouplingTrack {
  private readonly watts: number[] = [];
  /** Sums over the rows before each index (one entry more than rows). */
  private readonly hrBefore = [0];
  private readonly fourthBefore = [0];
  private window = 0;

  add(w: number, hr: number) {
    const i = this.watts.length;
    this.watts.push(w);
    this.hrBefore.push(this.hrBefore[i] + hr);
    this.window += w;
    if (i >= NP_WINDOW) this.window -= this.watts[i - NP_WINDOW];
    const fourth = i >= NP_WINDOW - 1 ? windowFourthPower(this.window) : 0;
    this.fourthBefore.push(this.fourthBefore[i] + fourth);
  }

  value(): number | null {
    const length = this.watts.length;
    if (length < 120) return null;
    const half = Math.floor(length / 2);
    // Each half holds at least 60 values: its normalised power always exists.
    const halfFigures = (from: number, to: number) => ({
      power: npOfFourthPowers(
        this.fourthBefore[to] - this.fourthBefore[from + NP_WINDOW - 1],
        to - from - (NP_WINDOW - 1),
      ),
      hr: (this.hrBefore[to] - this.hrBefore[from]) / (to - from),
    });
    const a = halfFigures(0, half);
    const b = halfFigures(half, length);
    if (!(a.hr > 0 && b.hr > 0 && a.power > 0)) return null;
    const r1 = a.power / a.hr;
    const r2 = b.power / b.hr;
    return to1(((r1 - r2) / r1) * 100);
  }
}

/** The W′ balance, row by row. */
class WBalanceTrack {
  readonly series: SeriesPoint[] = [];
  /** The balance after each row, in percent. */
  readonly rowPct: number[] = [];
  private balance: number;
  /** The lowest balance after a power value, in percent, starting from full. */
  private lowest = 100;
  private matches = 0;
  /** The balance an effort started from, while one lasts. */
  private effortLevel: number | null = null;

  constructor(private readonly c: Constants) {
    this.balance = c.wPrime;
  }

  private effortBurnsMatch(): boolean {
    return this.effortLevel !== null && this.effortLevel - this.balance >= 0.1 * this.c.wPrime;
  }

  private closeEffort() {
    if (this.effortBurnsMatch()) this.matches++;
    this.effortLevel = null;
  }

  add(row: AnalysisRow, times: number[], i: number) {
    const { cp, wPrime } = this.c;
    if (i > 0 && times[i] - times[i - 1] > 15) {
      // An effort cut by a pause ends where the pause begins.
      this.closeEffort();
      const g = Math.min(600, times[i] - times[i - 1]);
      this.balance = wPrime - (wPrime - this.balance) * Math.exp((-cp * g) / wPrime);
      this.series.push([times[i - 1] + 1, null]);
    }
    const p = row.w;
    if (!isNum(p)) {
      this.rowPct.push(to1((this.balance / wPrime) * 100));
      this.series.push([times[i], null]);
      return;
    }
    if (p > cp) {
      this.balance = Math.max(0, this.balance - (p - cp));
      if (this.effortLevel === null) this.effortLevel = this.balance + (p - cp);
    } else {
      this.balance = Math.min(wPrime, this.balance + ((cp - p) * (wPrime - this.balance)) / wPrime);
      if (this.effortLevel !== null && p < 0.92 * cp) this.closeEffort();
    }
    const pct = to1((this.balance / wPrime) * 100);
    this.rowPct.push(pct);
    this.series.push([times[i], pct]);
    this.lowest = Math.min(this.lowest, pct);
  }

  /** The lowest balance (null below ten power values) and the matches, the effort still going counted as closed. */
  totals(powerCount: number): { minPct: number | null; matches: number } {
    return { minPct: powerCount >= 10 ? this.lowest : null, matches: this.matches + (this.effortBurnsMatch() ? 1 : 0) };
  }
}

/** Best mean power per duration over the power values (gaps are skipped), continued as values come. */
class BestPowers {
  private readonly prefix = [0];
  private readonly best = MMP_DURATIONS.map(() => -Infinity);
  /** Per duration, the first window end not looked at yet. */
  private readonly next = MMP_DURATIONS.map((d) => d.seconds);

  add(w: number) {
    this.prefix.push(this.prefix[this.prefix.length - 1] + w);
  }

  result(): Record<string, number | null> {
    const { prefix } = this;
    const result: Record<string, number | null> = {};
    MMP_DURATIONS.forEach(({ label, seconds }, d) => {
      let best = this.best[d];
      for (let i = this.next[d]; i < prefix.length; i++) best = Math.max(best, prefix[i] - prefix[i - seconds]);
      this.best[d] = best;
      this.next[d] = Math.max(seconds, prefix.length);
      result[label] = prefix.length - 1 < seconds ? null : round(best / seconds);
    });
    return result;
  }
}

interface Hrv {
  rmssd: number | null;
  sdnn: number | null;
  sd1: number | null;
  sd2: number | null;
  poincare: [number, number][] | null;
}

const NO_HRV: Hrv = { rmssd: null, sdnn: null, sd1: null, sd2: null, poincare: null };

const inRrRange = (rr: unknown): rr is number => isNum(rr) && rr >= 280 && rr <= 2000;

/**
 * Population variance from running sums, kept as values come: a ride in
 * progress would otherwise go over every beat again at each refresh. The
 * values are taken less the first, which keeps the sums small for beats of
 * similar length.
 */
class RunningVariance {
  private count = 0;
  private shift = 0;
  private sum = 0;
  private squares = 0;

  add(x: number) {
    if (this.count === 0) this.shift = x;
    const d = x - this.shift;
    this.count++;
    this.sum += d;
    this.squares += d * d;
  }

  get value(): number {
    const n = this.count;
    return Math.max(0, (this.squares - (this.sum * this.sum) / n) / n);
  }
}

/**
 * Whether `rr[i]` is within 20 % of the median of its neighbourhood (two on
 * each side where they exist). `hood` is a buffer of five: a ride has tens of
 * thousands of beats.
 */
function nearLocalMedian(rr: number[], i: number, hood: Float64Array): boolean {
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
  return Math.abs(rr[i] - median) <= 0.2 * median;
}

/** RR intervals without artefacts: in range and within 20 % of their local median. */
export function cleanRr(rrIntervals: number[]): number[] {
  const rr = rrIntervals.filter(inRrRange);
  if (rr.length < 6) return rr;
  const hood = new Float64Array(5);
  return rr.filter((_, i) => nearLocalMedian(rr, i, hood));
}

function slope(xs: number[], ys: number[]): number {
  let sx = 0;
  let sy = 0;
  for (let i = 0; i < xs.length; i++) {
    sx += xs[i];
    sy += ys[i];
  }
  const mx = sx / xs.length;
  const my = sy / ys.length;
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

/** One DFA window's α1 and the cleaned beats it was computed from. */
interface DfaWindow {
  from: number;
  to: number;
  alpha: number | null;
  /** Whether the window held only beats whose cleaning cannot change any more. */
  settled: boolean;
}

/**
 * The RR intervals and what is derived from them, continued as beats come.
 * Whether a beat survives cleaning depends on the two after it, so the last
 * two decisions are taken again when more beats arrive.
 */
class RrTrack {
  /** How many intervals were taken in, artefacts included. */
  length = 0;
  readonly inRange: number[] = [];
  private readonly inRangeVariance = new RunningVariance();
  /** Successive differences within 25 %, and the index of the later beat of each. */
  private readonly diffs: number[] = [];
  private readonly pairEnds: number[] = [];
  private readonly diffVariance = new RunningVariance();
  private diffSquares = 0;
  readonly cleaned: number[] = [];
  /** Seconds from the first cleaned beat to the end of each. */
  readonly beatTimes: number[] = [];
  /** In-range beats whose cleaning is settled, and how many of them were kept. */
  private settled = 0;
  private keptSettled = 0;
  private readonly hood = new Float64Array(5);
  private readonly windows: DfaWindow[] = [];

  add(v: number) {
    this.length++;
    if (!inRrRange(v)) return;
    const rr = this.inRange;
    rr.push(v);
    this.inRangeVariance.add(v);
    const k = rr.length - 1;
    if (k === 0) return;
    const d = rr[k] - rr[k - 1];
    if (Math.abs(d) / rr[k - 1] <= 0.25) {
      this.diffs.push(d);
      this.pairEnds.push(k);
      this.diffVariance.add(d);
      this.diffSquares += d * d;
    }
  }

  /** Cleans the beats added since the last call, and the two before them again. */
  clean() {
    const rr = this.inRange;
    const n = rr.length;
    const cleaned = this.cleaned;
    // Beyond the beats kept before the last two were judged, kept beats and their times are redone.
    const keptBefore = this.keptSettled;
    cleaned.length = keptBefore;
    if (n < 6) {
      // Too few to judge: every in-range beat stays, and nothing is settled.
      for (const v of rr) cleaned.push(v);
    } else {
      for (let i = this.settled; i < n; i++) {
        if (i === n - 2) this.keptSettled = cleaned.length;
        if (nearLocalMedian(rr, i, this.hood)) cleaned.push(rr[i]);
      }
      this.settled = n - 2;
    }
    const times = this.beatTimes;
    times.length = keptBefore;
    let acc = times.length ? times[times.length - 1] : 0;
    for (let j = times.length; j < cleaned.length; j++) times.push((acc += cleaned[j] / 1000));
  }

  hrv(): Hrv {
    const rr = this.inRange;
    if (rr.length < 6) return NO_HRV;
    const sdnnRaw = Math.sqrt(this.inRangeVariance.value);
    const { diffs, pairEnds } = this;
    // Every counted pair is a Poincaré point; only every k-th of them is kept, so only those are made.
    const keepEvery = Math.max(1, Math.ceil(diffs.length / 500));
    const points: [number, number][] = [];
    for (let c = 0; c < pairEnds.length; c += keepEvery)
      points.push([round(rr[pairEnds[c] - 1]), round(rr[pairEnds[c]])]);
    const result: Hrv = { ...NO_HRV, sdnn: to1(sdnnRaw), poincare: points };
    if (diffs.length >= 4) {
      const halfVar = this.diffVariance.value / 2;
      result.rmssd = to1(Math.sqrt(this.diffSquares / diffs.length));
      result.sd1 = to1(Math.sqrt(halfVar));
      result.sd2 = to1(Math.sqrt(Math.max(0, 2 * sdnnRaw * sdnnRaw - halfVar)));
    }
    return result;
  }

  /** α1 of window `w`, kept from the last call when it covers the same settled beats. */
  private alphaOf(w: number, from: number, to: number): number | null {
    const known = this.windows[w];
    if (known && known.settled && known.from === from && known.to === to) return known.alpha;
    const alpha = alpha1(this.cleaned, from, to);
    this.windows[w] = { from, to, alpha, settled: to <= this.keptSettled };
    return alpha;
  }

  dfa(rows: AnalysisRow[]): Dfa {
    const { cleaned, beatTimes } = this;
    if (cleaned.length < 120) return { series: [], avg: null, vt1: null };
    const total = beatTimes[beatTimes.length - 1];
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
    let alphaSum = 0;
    const band = { count: 0, watts: 0, hr: 0 };
    let from = 0;
    for (let end = 120, w = 0; end <= total; end += 15, w++) {
      while (from < beatTimes.length && beatTimes[from] < end - 120) from++;
      let to = from;
      while (to < beatTimes.length && beatTimes[to] <= end) to++;
      if (to - from < 64) continue;
      const a = this.alphaOf(w, from, to);
      if (a === null) continue;
      const at = round((end - 60) * scale);
      series.push([at, a]);
      alphaSum += a;
      if (a >= 0.68 && a <= 0.82 && rows.length) {
        const index = Math.min(rows.length - 1, Math.max(0, round((at / rideLength) * rows.length)));
        const row = rows[index];
        if (isNum(row.w) && row.w >= 50 && isNum(row.hr) && row.hr >= 80) {
          band.count++;
          band.watts += row.w;
          band.hr += row.hr;
        }
      }
    }
    const avg = series.length ? to2(alphaSum / series.length) : null;
    const vt1 = band.count >= 3 ? { watts: round(band.watts / band.count), hr: round(band.hr / band.count) } : null;
    return { series, avg, vt1 };
  }
}

const QUADRANT_CADENCE = 85;

function quadrantTorque(row: AnalysisRow): number | null {
  if (!(isNum(row.cad) && row.cad > 0 && isNum(row.w) && row.w > 0)) return null;
  const torque = isNum(row.tq) ? row.tq : row.w / ((2 * Math.PI * row.cad) / 60);
  return Number.isFinite(torque) && torque > 0 && torque <= 120 ? torque : null;
}

/** The cadence–torque quadrants, row by row. */
class QuadrantTrack {
  readonly thresholdTorque: number;
  /** Rows with both, by quadrant Q1 … Q4. */
  private readonly counts = [0, 0, 0, 0];
  /** The rows with both, in order. */
  private readonly rowsWithBoth: number[] = [];

  constructor(ftp: number) {
    this.thresholdTorque = to1(ftp / ((2 * Math.PI * QUADRANT_CADENCE) / 60));
  }

  add(row: AnalysisRow, i: number) {
    const torque = quadrantTorque(row);
    if (torque === null) return;
    const high = to1(torque) >= this.thresholdTorque;
    this.counts[round(row.cad as number) >= QUADRANT_CADENCE ? (high ? 0 : 3) : high ? 1 : 2]++;
    this.rowsWithBoth.push(i);
  }

  result(rows: AnalysisRow[]): Quadrant {
    const { counts, rowsWithBoth } = this;
    const n = rowsWithBoth.length;
    // Only every k-th point is drawn, so only those are made.
    const keepEvery = Math.max(1, Math.ceil(n / 420));
    const points: [number, number][] = [];
    for (let c = 0; c < n; c += keepEvery) {
      const row = rows[rowsWithBoth[c]];
      points.push([round(row.cad as number), to1(quadrantTorque(row) as number)]);
    }
    return {
      thresholdCadence: QUADRANT_CADENCE,
      thresholdTorque: this.thresholdTorque,
      points,
      q1Pct: share(counts[0], n),
      q2Pct: share(counts[1], n),
      q3Pct: share(counts[2], n),
      q4Pct: share(counts[3], n),
      totalSamples: n,
    };
  }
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
function relativeZone(v: number, zones: ZoneDef[], reference: number): number {
  let z = 0;
  while (z + 1 < zones.length && 100 * v >= zones[z + 1].fromPct * reference) z++;
  return z;
}

function relativeZones(counts: number[], zones: ZoneDef[], reference: number, unit: string): ZoneShare[] {
  const total = counts.reduce((a, b) => a + b, 0);
  const bound = (pct: number) => round((pct * reference) / 100);
  return zones.map((zone, i) => {
    const next = zones[i + 1];
    const range =
      i === 0
        ? `< ${bound(next.fromPct)} ${unit}`
        : next
          ? `${bound(zone.fromPct)}–${bound(next.fromPct)} ${unit}`
          : `≥ ${bound(zone.fromPct)} ${unit}`;
    return { key: zone.key, label: zone.label, range, seconds: counts[i], pct: share(counts[i], total) };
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

// A cadence is coasting only at exactly 0; anything above rides in C1 or higher.
const cadenceZone = (c: number) =>
  c <= 0
    ? 0
    : Math.max(
        1,
        CADENCE_ZONES.findIndex((zone) => c < zone.below),
      );

function cadenceZones(counts: number[]): ZoneShare[] {
  const total = counts.reduce((a, b) => a + b, 0);
  return CADENCE_ZONES.map((zone, i) => ({
    key: zone.key,
    label: zone.label,
    range: zone.range,
    seconds: counts[i],
    pct: share(counts[i], total),
  }));
}

/** Everything the rows add up to, continued row by row. */
class RowTrack {
  readonly times: number[] = [];
  /** The power values, in order, and how many come before each row (one entry more than rows). */
  readonly watts: number[] = [];
  readonly wattsBefore = [0];
  readonly power = new Tally();
  private readonly np = new RollingNp();
  private workPositive = 0;
  private workAboveFtp = 0;
  readonly hr = new Tally();
  private trimpSum = 0;
  /** The rows' own RR values, in order: the part of the ride the strap sent RR for. */
  readonly rowRr: number[] = [];
  /** The beats those rows' heart rates imply. */
  impliedBeats = 0;
  private readonly cadence = new Tally();
  private readonly pedalling = new Tally();
  private coasting = 0;
  private readonly torque = new Tally();
  private readonly balance = new Tally();
  /** Read from the rows that have both power and heart rate. */
  private readonly decoupling = new DecouplingTrack();
  private readonly powerZoneCounts = POWER_ZONES.map(() => 0);
  private readonly hrZoneCounts = HR_ZONES.map(() => 0);
  private readonly cadenceZoneCounts = CADENCE_ZONES.map(() => 0);
  private readonly best = new BestPowers();
  readonly wBal: WBalanceTrack;
  private readonly quadrant: QuadrantTrack;
  readonly efforts: EffortTrack;

  constructor(private readonly c: Constants) {
    this.efforts = new EffortTrack(c.ftp);
    this.wBal = new WBalanceTrack(c);
    this.quadrant = new QuadrantTrack(c.ftp);
  }

  get length() {
    return this.times.length;
  }

  add(rows: AnalysisRow[], i: number) {
    const { c } = this;
    const row = rows[i];
    this.times.push(rowTime(rows, i));
    const { w, hr, cad, bl } = row;
    if (isNum(w)) {
      this.watts.push(w);
      this.np.push(this.watts, this.watts.length - 1, this.watts.length - 1);
      this.power.add(w);
      this.workPositive += Math.max(0, w);
      if (w > c.ftp) this.workAboveFtp += w - c.ftp;
      this.powerZoneCounts[relativeZone(w, POWER_ZONES, c.ftp)]++;
      this.best.add(w);
    }
    this.wattsBefore.push(this.watts.length);
    if (isNum(hr)) {
      this.hr.add(hr);
      const x = Math.min(1, Math.max(0, (hr - c.restHr) / (c.maxHr - c.restHr)));
      this.trimpSum += (1 / 60) * x * 0.64 * Math.exp(1.92 * x);
      this.hrZoneCounts[relativeZone(hr, HR_ZONES, c.maxHr)]++;
      if (isNum(w)) {
        this.decoupling.add(w, hr);
      }
    }
    if (isNum(cad)) {
      this.cadence.add(cad);
      if (cad > 0) this.pedalling.add(cad);
      if (cad === 0) this.coasting++;
      this.cadenceZoneCounts[cadenceZone(cad)]++;
    }
    if (inRrRange(row.rr)) {
      this.rowRr.push(row.rr);
      // A second at heart rate h holds h ÷ 60 beats; the interval itself tells where the rate is missing.
      this.impliedBeats += isNum(hr) && hr > 0 ? hr / 60 : 1000 / row.rr;
    }
    const torque = torqueOf(row);
    if (isNum(torque)) this.torque.add(torque);
    if (isNum(bl)) this.balance.add(bl);
    this.wBal.add(row, this.times, i);
    this.quadrant.add(row, i);
    this.efforts.add(rows, i);
  }

  figures(rows: AnalysisRow[], rr: RrTrack, rrData: RrData) {
    const { c, power, hr, cadence } = this;
    const avgPower = roundOrNull(power.mean());
    const np = this.np.value();
    const ifFactor = np === null ? null : to2(np / c.ftp);
    const avgHr = roundOrNull(hr.mean());
    const workKj = power.count ? to1(this.workPositive / 1000) : null;
    const meanOrNull1 = (t: Tally) => (t.count ? to1(t.sum / t.count) : null);
    // One RR value per row is a subsample of the beats that would make HRV meaningless.
    const beatToBeat = rrData === 'beats';
    const dfa = beatToBeat ? rr.dfa(rows) : null;
    const wBal = this.wBal.totals(power.count);
    return {
      durationS: rows.length,
      avgPower,
      maxPower: power.max,
      npPower: np,
      ifFactor,
      tss: np === null || ifFactor === null ? null : to1(((power.count * np * ifFactor) / (c.ftp * 3600)) * 100),
      vi: np !== null && avgPower !== null && avgPower > 0 ? to2(np / avgPower) : null,
      wkgNp: np === null ? null : to2(np / c.weight),
      workKj,
      workAboveFtpKj: power.count ? to1(this.workAboveFtp / 1000) : null,
      kcal: workKj === null ? null : round(workKj),
      avgHr,
      maxHr: hr.max,
      ef: np !== null && avgHr !== null && avgHr > 0 ? to2(np / avgHr) : null,
      decouplingPct: this.decoupling.value(),
      trimp: hr.count ? to1(this.trimpSum) : null,
      ...(beatToBeat ? rr.hrv() : NO_HRV),
      avgCadence: roundOrNull(this.pedalling.mean()),
      maxCadence: cadence.max,
      coastPct: cadence.count ? share(this.coasting, cadence.count) : null,
      avgTorque: meanOrNull1(this.torque),
      avgBalanceLeft: meanOrNull1(this.balance),
      wBalSeries: this.wBal.series.slice(),
      wBalMinPct: wBal.minPct,
      matchesBurned: wBal.matches,
      dfaSeries: dfa ? dfa.series : null,
      dfaAvg: dfa ? dfa.avg : null,
      estimatedVt1: dfa ? dfa.vt1 : null,
      rrData,
      intervals: intervalsOf(rows, this),
      quadrant: this.quadrant.result(rows),
      mmp: this.best.result(),
      powerZones: relativeZones(this.powerZoneCounts, POWER_ZONES, c.ftp, 'W'),
      hrZones: relativeZones(this.hrZoneCounts, HR_ZONES, c.maxHr, 'bpm'),
      cadenceZones: cadenceZones(this.cadenceZoneCounts),
      summaryNotes: [],
    };
  }
}

function segmentSummary(
  rows: AnalysisRow[],
  track: RowTrack,
  start: number,
  end: number,
  label: string,
): RideInterval | null {
  if (end - start + 1 < 15) return null;
  const { watts, wattsBefore } = track;
  const rowPct = track.wBal.rowPct;
  const wattsFrom = wattsBefore[start];
  const wattsTo = wattsBefore[end + 1];
  let wattSum = 0;
  for (let k = wattsFrom; k < wattsTo; k++) wattSum += watts[k];
  const avgPower = wattsTo > wattsFrom ? round(wattSum / (wattsTo - wattsFrom)) : null;
  const npPower = normalizedPower(watts, wattsFrom, wattsTo) ?? avgPower;
  const hr = new Tally();
  const target = new Tally();
  const pedalling = new Tally();
  let lowest = rowPct[start];
  for (let i = start; i <= end; i++) {
    const row = rows[i];
    if (isNum(row.hr)) hr.add(row.hr);
    if (isNum(row.targetW)) target.add(row.targetW);
    if (isNum(row.cad) && row.cad > 0) pedalling.add(row.cad);
    lowest = Math.min(lowest, rowPct[i]);
  }
  const avgHr = roundOrNull(hr.mean());
  return {
    label,
    startSec: track.times[start],
    durationS: end - start + 1,
    targetW: roundOrNull(target.mean()),
    avgPower,
    npPower,
    avgHr,
    avgCadence: roundOrNull(pedalling.mean()),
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

/** Efforts from a 30-row rolling mean of power crossing 0.78 FTP, found row by row. */
class EffortTrack {
  private readonly startLevel: number;
  private readonly endLevel: number;
  private window = 0;
  /** The first row of the effort under way. */
  private start: number | null = null;
  private readonly found: Span[] = [];

  constructor(ftp: number) {
    this.startLevel = 0.78 * ftp;
    this.endLevel = 0.88 * this.startLevel;
  }

  add(rows: AnalysisRow[], i: number) {
    const w = rows[i].w;
    this.window += isNum(w) ? w : 0;
    if (i >= 30) this.window -= isNum(rows[i - 30].w) ? (rows[i - 30].w as number) : 0;
    const rolling = this.window / Math.min(30, i + 1);
    if (this.start === null) {
      if (rolling >= this.startLevel) this.start = i;
    } else if (rolling < this.endLevel) {
      this.found.push([this.start, i - 1]);
      this.start = null;
    }
  }

  /** The efforts of at least 60 rows, those less than 20 rows apart joined; one still going ends at the last row. */
  spans(rowCount: number): Span[] {
    const found: Span[] = this.start === null ? this.found : [...this.found, [this.start, rowCount - 1]];
    const merged: Span[] = [];
    for (const span of found) {
      const last = merged[merged.length - 1];
      if (last && span[0] - last[1] - 1 <= 20) last[1] = span[1];
      else merged.push([span[0], span[1]]);
    }
    return merged.filter(([s, e]) => e - s + 1 >= 60);
  }
}

function intervalsOf(rows: AnalysisRow[], track: RowTrack): RideInterval[] {
  if (rows.length < 30) return [];
  const summarise = (span: Span, label: string) => segmentSummary(rows, track, span[0], span[1], label);
  const present = (xs: (RideInterval | null)[]) => xs.filter((x): x is RideInterval => x !== null);

  const stages = present(stageSpans(rows).map(({ span, name }) => summarise(span, name)));
  if (stages.length >= 2) return stages.slice(0, 18);

  const efforts = present(track.efforts.spans(rows.length).map((span, i) => summarise(span, `发力段 #${i + 1}`)));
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

const sameRow = (a: AnalysisRow, b: AnalysisRow) =>
  a === b ||
  (a.t === b.t &&
    a.ts === b.ts &&
    a.w === b.w &&
    a.hr === b.hr &&
    a.cad === b.cad &&
    a.tq === b.tq &&
    a.bl === b.bl &&
    a.targetW === b.targetW &&
    a.stage === b.stage &&
    a.rr === b.rr);

/** Whether `next` starts with the first `length` entries of `last`. */
function startsWith<T>(next: T[], last: T[], length: number, same: (a: T, b: T) => boolean): boolean {
  if (next.length < length) return false;
  for (let i = 0; i < length; i++) if (!same(next[i], last[i])) return false;
  return true;
}

/** `startsWith` for numbers, without a call per value: tens of thousands of beats would each be boxed for it. */
function startsWithValues(next: number[], last: number[], length: number): boolean {
  if (next.length < length) return false;
  for (let i = 0; i < length; i++) if (!Object.is(next[i], last[i])) return false;
  return true;
}

/**
 * Whether the RR list is the rows' own RR values, value for value: the list of
 * a ride without its raw log. Checked as both grow, each value once.
 */
class RowRrMatch {
  private checked = 0;
  private differs = false;

  matches(rowRr: number[], beats: number[]): boolean {
    const common = Math.min(rowRr.length, beats.length);
    for (; this.checked < common && !this.differs; this.checked++) {
      this.differs = rowRr[this.checked] !== beats[this.checked];
    }
    return !this.differs && rowRr.length === beats.length;
  }
}

/**
 * What the RR list is, judged over the rows that carry an RR value (the part
 * of the ride the strap sent RR for): beat to beat, it holds about heart rate
 * ÷ 60 values for each of those seconds; one value per row, one. A list that
 * is the rows' own values is one per row at any heart rate, also near 60 bpm
 * where the counts are alike.
 */
function rrDataOf(rows: RowTrack, beats: number[], sameAsRows: boolean): RrData {
  if (beats.length === 0) return 'none';
  if (sameAsRows) return 'perRow';
  // A quarter more values than rows is never one per row: a ride in progress keeps at most 50 000 beats
  // and may hold fewer than its rows imply. Without rows that carry RR, the list can only be the raw log's.
  return beats.length >= Math.min(0.75 * rows.impliedBeats, 1.25 * rows.rowRr.length) ? 'beats' : 'perRow';
}

/**
 * The figures of one ride, kept up to date as the ride grows. A ride in
 * progress is fetched again and again and only gains rows and beats: what the
 * last call added up is kept, and only the new rows and beats are taken in.
 * A ride that changed otherwise (shorter, edited, another ride) is analysed
 * from its start. The lists given must not be changed afterwards.
 */
export class RideAnalyzer {
  private readonly c: Constants;
  private rows: AnalysisRow[] = [];
  private rrIntervals: number[] = [];
  private rowTrack: RowTrack;
  private rrTrack = new RrTrack();
  private rowRrMatch = new RowRrMatch();

  constructor(profile: AnalysisProfile, powerProfile?: PowerProfile | null) {
    this.c = constants(profile, powerProfile);
    this.rowTrack = new RowTrack(this.c);
  }

  analyze(rows: AnalysisRow[], rrIntervals: number[]): RideAnalysis {
    const grownRows = startsWith(rows, this.rows, this.rowTrack.length, sameRow);
    const grownRr = startsWithValues(rrIntervals, this.rrIntervals, this.rrTrack.length);
    if (!grownRows) this.rowTrack = new RowTrack(this.c);
    if (!grownRr) this.rrTrack = new RrTrack();
    if (!grownRows || !grownRr) this.rowRrMatch = new RowRrMatch();
    this.rows = rows;
    this.rrIntervals = rrIntervals;
    for (let i = this.rowTrack.length; i < rows.length; i++) this.rowTrack.add(rows, i);
    for (let k = this.rrTrack.length; k < rrIntervals.length; k++) this.rrTrack.add(rrIntervals[k]);
    this.rrTrack.clean();
    const { rowTrack, rrTrack } = this;
    const rrData = rrDataOf(rowTrack, rrTrack.inRange, this.rowRrMatch.matches(rowTrack.rowRr, rrTrack.inRange));
    const analysis: RideAnalysis = rowTrack.figures(rows, rrTrack, rrData);
    analysis.summaryNotes = summaryNotes(analysis);
    return analysis;
  }
}

export function analyzeRide(
  rows: AnalysisRow[],
  rrIntervals: number[],
  profile: AnalysisProfile,
  powerProfile?: PowerProfile | null,
): RideAnalysis {
  return new RideAnalyzer(profile, powerProfile).analyze(rows, rrIntervals);
}
