// The last minutes of power, heart rate and target for the live chart: a
// bounded buffer fed by each new live state. Pure.
import type { LiveState } from '../api/types';

export const CHART_WINDOW_S = 300;

export interface ChartSeries {
  /** Unix seconds of each sample. */
  time: number[];
  power: (number | null)[];
  heart: (number | null)[];
  target: (number | null)[];
}

export const emptySeries = (): ChartSeries => ({ time: [], power: [], heart: [], target: [] });

/**
 * Appends the state's readings unless its time is not newer than the last
 * sample (the same document polled twice, or a replay clock standing still),
 * and drops what fell out of the window. Returns whether anything changed.
 */
export function appendSample(series: ChartSeries, doc: LiveState, windowS = CHART_WINDOW_S): boolean {
  const t = doc.time / 1000;
  const last = series.time[series.time.length - 1];
  if (last !== undefined && t <= last) {
    // A clock that jumped back (a new replay) starts the chart over.
    if (t < last - windowS) clearSeries(series);
    else return false;
  }
  const workout = doc.workout;
  series.time.push(t);
  series.power.push(doc.live.powerFresh ? (doc.live.power3s ?? doc.live.power) : null);
  series.heart.push(doc.live.heartFresh ? doc.live.heartRate : null);
  series.target.push(workout.busy && workout.mode === 'erg' ? workout.target : null);
  let drop = 0;
  while (drop < series.time.length && series.time[drop] < t - windowS) drop += 1;
  if (drop > 0) {
    series.time.splice(0, drop);
    series.power.splice(0, drop);
    series.heart.splice(0, drop);
    series.target.splice(0, drop);
  }
  return true;
}

function clearSeries(series: ChartSeries): void {
  series.time.length = 0;
  series.power.length = 0;
  series.heart.length = 0;
  series.target.length = 0;
}

/** Seconds between time labels, from the finest up: round steps a rider reads at a glance. */
export const TIME_STEPS_S = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200];
/** Whole minutes only, up to an hour: the live chart labels wall-clock "H:MM". */
const MINUTE_STEPS_S = TIME_STEPS_S.filter((s) => s >= 60 && s <= 3600);

/**
 * A time axis' labels from `minS` to `maxS` on a `widthPx` wide axis: at
 * multiples of the finest of `stepsS` that keeps `leastGapPx` between labels
 * (the coarsest step when none does).
 */
export function timeSplits(
  minS: number,
  maxS: number,
  widthPx: number,
  leastGapPx: number,
  stepsS: readonly number[] = TIME_STEPS_S,
): number[] {
  const span = maxS - minS;
  if (!(span > 0) || !(widthPx > 0)) return [];
  const pxPerS = widthPx / span;
  const stepS = stepsS.find((s) => s * pxPerS >= leastGapPx) ?? stepsS[stepsS.length - 1]!;
  const splits: number[] = [];
  for (let t = Math.ceil(minS / stepS) * stepS; t <= maxS; t += stepS) splits.push(t);
  return splits;
}

/** The live chart's labels: whole minutes, so that "H:MM" never repeats. */
export function minuteSplits(minS: number, maxS: number, widthPx: number, leastGapPx = 60): number[] {
  return timeSplits(minS, maxS, widthPx, leastGapPx, MINUTE_STEPS_S);
}
