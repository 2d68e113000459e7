// What the elevation dock shows: a stretch of the route's profile around the
// rider, its height scale, and the zoom steps between a short look-ahead and
// the whole route. Profile points are [km, metres] with km ascending.

export type ProfilePoint = readonly [km: number, m: number];

export interface KmWindow {
  startKm: number;
  endKm: number;
}

// Widths of the visible stretch, shortest first; Infinity shows the whole route.
export const ZOOM_SPANS_KM = [0.5, 1, 2, 5, 10, Infinity] as const;
export const DEFAULT_ZOOM = 2;

// The rider sits this far into the window, so more of the road ahead shows than behind.
const RIDER_FRACTION = 0.3;

export function clampZoom(zoom: number): number {
  return Math.min(ZOOM_SPANS_KM.length - 1, Math.max(0, Math.round(zoom)));
}

// The stretch of a route of `lengthKm` that a window of span `spanKm` shows
// around `centerKm` (the rider while following, else where the rider scrolled):
// the rider 30 % in, slid inside the route at the ends, the whole route when
// the span reaches its length.
export function elevationWindow(lengthKm: number, centerKm: number, spanKm: number): KmWindow {
  const length = Number.isFinite(lengthKm) && lengthKm > 0 ? lengthKm : 0;
  if (!(spanKm < length)) return { startKm: 0, endKm: length };
  const at = Number.isFinite(centerKm) ? Math.min(length, Math.max(0, centerKm)) : 0;
  const start = Math.min(length - spanKm, Math.max(0, at - spanKm * RIDER_FRACTION));
  return { startKm: start, endKm: start + spanKm };
}

// Elevation at `km`, interpolated and held at the ends; null for an empty profile.
export function elevationAt(profile: readonly ProfilePoint[], km: number): number | null {
  if (profile.length === 0 || !Number.isFinite(km)) return null;
  let lo = 0;
  let hi = profile.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (profile[mid]![0] <= km) lo = mid;
    else hi = mid - 1;
  }
  const a = profile[lo]!;
  const b = profile[lo + 1];
  if (!b || km <= a[0]) return a[1];
  const span = b[0] - a[0];
  return span > 0 ? a[1] + ((b[1] - a[1]) * (km - a[0])) / span : a[1];
}

// The profile inside the window as two columns (km, m) for the chart, with
// interpolated points at both edges so the line reaches the frame.
export function profileSlice(profile: readonly ProfilePoint[], window: KmWindow): [number[], number[]] {
  const kms: number[] = [];
  const ms: number[] = [];
  if (profile.length === 0) return [kms, ms];
  const first = elevationAt(profile, window.startKm)!;
  kms.push(window.startKm);
  ms.push(first);
  for (const [km, m] of profile) {
    if (km > window.startKm && km < window.endKm) {
      kms.push(km);
      ms.push(m);
    }
  }
  if (window.endKm > window.startKm) {
    kms.push(window.endKm);
    ms.push(elevationAt(profile, window.endKm)!);
  }
  return [kms, ms];
}

// Height range of the chart: the slice's lowest and highest point with a
// margin, at least `minRangeM` tall so a flat road does not look like a wall.
export function heightRange(ms: readonly number[], minRangeM = 30): { min: number; max: number } {
  if (ms.length === 0) return { min: 0, max: minRangeM };
  let low = Infinity;
  let high = -Infinity;
  for (const m of ms) {
    low = Math.min(low, m);
    high = Math.max(high, m);
  }
  const range = Math.max(high - low, minRangeM);
  const middle = (low + high) / 2;
  const padded = range * 1.15;
  return { min: middle - padded / 2, max: middle + padded / 2 };
}

// Average grade in percent over the stretch ahead of `km`, for the dock's caption.
export function gradeAheadPct(profile: readonly ProfilePoint[], km: number, aheadKm: number): number | null {
  const from = elevationAt(profile, km);
  const last = profile[profile.length - 1];
  if (from === null || !last) return null;
  const end = Math.min(km + aheadKm, last[0]);
  if (end - km < 0.01) return null;
  const to = elevationAt(profile, end)!;
  return (to - from) / (end - km) / 10;
}

// The elevation profile of a route detail as sent by the server, keeping only
// well-formed [km, m] pairs of finite numbers.
export function readProfile(value: unknown): ProfilePoint[] {
  if (!Array.isArray(value)) return [];
  const points: ProfilePoint[] = [];
  for (const item of value) {
    if (Array.isArray(item) && item.length >= 2 && Number.isFinite(item[0]) && Number.isFinite(item[1]))
      points.push([item[0], item[1]]);
  }
  return points;
}
