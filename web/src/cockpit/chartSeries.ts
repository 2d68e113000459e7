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

/** Minutes between time labels, from the finest up. */
const LABEL_STEPS_MIN = [1, 2, 5, 10, 15, 30, 60];

/**
 * The time axis' labels: whole minutes only, so that "H:MM" never repeats,
 * every `step` minutes with the finest step that keeps `leastGapPx` between
 * labels on a `widthPx` wide axis from `minS` to `maxS` (Unix seconds).
 */
export function minuteSplits(minS: number, maxS: number, widthPx: number, leastGapPx = 60): number[] {
  const span = maxS - minS;
  if (!(span > 0) || !(widthPx > 0)) return [];
  const pxPerS = widthPx / span;
  const stepMin =
    LABEL_STEPS_MIN.find((m) => m * 60 * pxPerS >= leastGapPx) ?? LABEL_STEPS_MIN[LABEL_STEPS_MIN.length - 1];
  const stepS = stepMin * 60;
  const splits: number[] = [];
  for (let t = Math.ceil(minS / stepS) * stepS; t <= maxS; t += stepS) splits.push(t);
  return splits;
}
