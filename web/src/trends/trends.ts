// What the fitness-trends view draws, computed from the analytics summary:
// chart columns, the critical-power curve, the intensity bar and the texts of
// its figures. Pure, so it tests without a browser.
import type {
  ActivitySource,
  EfficiencyPoint,
  IntensityDistribution,
  PmcPoint,
  PowerCurvePoint,
  PowerModel,
  TrainingStatusKey,
} from '../api/types';

/** The window lengths offered; the server clamps any other to 14–365. */
export const WINDOW_CHOICES = [30, 90, 180, 365] as const;
export const DEFAULT_WINDOW_DAYS = 90;

/** Seconds of a "%Y-%m-%d" date at local noon, so a day never lands on the wrong tick. */
export function dateSeconds(date: string): number {
  const [year, month, day] = date.split('-').map(Number);
  return new Date(year, month - 1, day, 12).getTime() / 1000;
}

/**
 * The load chart's columns: time, fitness, fatigue, form and the day's stress
 * (none on a day without it, so rest days draw no bar).
 */
export function pmcColumns(series: readonly PmcPoint[]): [number[], number[], number[], number[], (number | null)[]] {
  return [
    series.map((p) => dateSeconds(p.date)),
    series.map((p) => p.ctl),
    series.map((p) => p.atl),
    series.map((p) => p.tsb),
    series.map((p) => (p.totalTss > 0 ? p.totalTss : null)),
  ];
}

/** Power of the critical-power model after `seconds`: CP + W′ ÷ t. */
export function modelPower(model: PowerModel, seconds: number): number | null {
  if (model.cp === null || model.wPrime === null || seconds <= 0) return null;
  return model.cp + model.wPrime / seconds;
}

/** The model is drawn from two minutes on, where the hyperbola describes real efforts. */
export const MODEL_FROM_SECONDS = 120;

/**
 * The power-duration chart's columns: duration, all-time, 90-day and 42-day
 * bests, and the model curve (null where a best or the model is missing).
 */
export function powerCurveColumns(
  curve: readonly PowerCurvePoint[],
  model: PowerModel,
): [number[], (number | null)[], (number | null)[], (number | null)[], (number | null)[]] {
  return [
    curve.map((p) => p.seconds),
    curve.map((p) => p.bestAll?.watts ?? null),
    curve.map((p) => p.best90d?.watts ?? null),
    curve.map((p) => p.best42d?.watts ?? null),
    curve.map((p) => (p.seconds >= MODEL_FROM_SECONDS ? modelPower(model, p.seconds) : null)),
  ];
}

/** Whether any best at all exists: without one the chart says so instead. */
export function hasPowerBests(curve: readonly PowerCurvePoint[]): boolean {
  return curve.some((p) => p.bestAll !== null);
}

export interface IntensityPart {
  key: 'low' | 'mid' | 'high';
  label: string;
  pct: number;
  seconds: number;
}

/** The three parts of the intensity bar, low to high. */
export function intensityParts(tid: IntensityDistribution): IntensityPart[] {
  return [
    { key: 'low', label: '低强度 Z1–Z2', pct: tid.lowPct, seconds: tid.lowSeconds },
    { key: 'mid', label: '中强度 Z3–Z4', pct: tid.midPct, seconds: tid.midSeconds },
    { key: 'high', label: '高强度 Z5–Z7', pct: tid.highPct, seconds: tid.highSeconds },
  ];
}

/** The efficiency chart's columns: time and EF, oldest first as the server sends them. */
export function efficiencyColumns(points: readonly EfficiencyPoint[]): [number[], number[]] {
  return [points.map((p) => dateSeconds(p.date)), points.map((p) => p.ef)];
}

/** "1:05:09" for an hour or more, else "45:10". */
export function durationText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

/** A figure with its unit, or "—" when the server has none. */
export function figureText(value: number | null | undefined, digits = 0, unit = ''): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '—';
  return `${value.toFixed(digits)}${unit}`;
}

/** A change in percent with its sign: "+3.2%", "−1.5%". */
export function signedPct(value: number | null): string {
  if (value === null || !Number.isFinite(value)) return '—';
  if (value === 0) return '0.0%';
  return `${value > 0 ? '+' : '−'}${Math.abs(value).toFixed(1)}%`;
}

export function sourceLabel(source: ActivitySource): string {
  return source === 'strava' ? 'Strava' : '本地';
}

/** The colour class of a status verdict. */
export function statusTone(key: TrainingStatusKey): 'dim' | 'danger' | 'ok' | 'accent' | 'fresh' {
  switch (key) {
    case 'empty':
      return 'dim';
    case 'overload':
      return 'danger';
    case 'optimal':
      return 'accent';
    case 'maintain':
      return 'ok';
    case 'fresh':
      return 'fresh';
  }
}

/** Where the power-duration chart's logarithmic time axis is labelled. */
export const CURVE_TICKS = [1, 5, 15, 60, 300, 1200, 3600] as const;

/** Tick label of the power-duration chart: "1s", "5m", "1h". */
export function durationTick(seconds: number): string {
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return `${Math.round(seconds / 60)}m`;
  return `${Math.round(seconds / 3600)}h`;
}
